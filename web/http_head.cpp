/*
 * Parses the head of an HTTP request as its bytes arrive and checks the form of Host values.
 * read() is a state machine: part_ tells what the next byte may be, at_ counts the bytes taken,
 * and the other offsets mark where the pieces begin in the caller's text. Since only offsets are
 * kept, each call needs the same bytes at the front with the new ones appended, less exactly what
 * take_empty_lines() returned. method() and target() cut their views by those offsets.
 */
#include "web/http_head.h"

#include <cstring>

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// VCHAR: the visible US-ASCII characters.
bool is_vchar(unsigned char c) { return c >= 0x21 && c <= 0x7e; }
// A byte of a field value: VCHAR, obs-text, SP or HTAB (OWS on either side is one
// of these as well).
bool is_value_byte(unsigned char c) { return is_vchar(c) || c >= 0x80 || c == ' ' || c == '\t'; }

// RFC 3986: unreserved and sub-delims.
bool is_unreserved(unsigned char c) { return is_alpha(c) || is_digit(c) || std::strchr("-._~", c) != nullptr; }
bool is_sub_delim(unsigned char c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }

} // namespace

bool http_is_tchar(unsigned char c)
{
    // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
    // first.
    return is_alpha(c) || is_digit(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// An empty host and an empty port both pass, as in ":80" and "cam:", since the grammar allows zero
// characters in either place. The port is checked for digits only, not for its range.
bool http_host_valid(std::string_view value)
{
    size_t host_end;
    if (!value.empty() && value[0] == '[') {
        // IP-literal: an IPv6 address or IPvFuture, in brackets.
        host_end = value.find(']');
        // A bracket closing at 1 is "[]", with no address inside.
        if (host_end == std::string_view::npos || host_end == 1)
            return false;
        for (size_t i = 1; i < host_end; ++i)
            if (!is_unreserved(value[i]) && !is_sub_delim(value[i]) && value[i] != ':')
                return false;
        ++host_end;
    } else {
        // reg-name (an IPv4 address is one too): unreserved, pct-encoded, sub-delims.
        host_end = 0;
        while (host_end < value.size() && value[host_end] != ':') {
            const unsigned char c = value[host_end];
            if (c == '%') {
                // Both hex digits must lie within the value: in "a%4" the percent sign is at 1,
                // and 1 + 2 reaches the size 3, so it is refused before a digit is read.
                if (host_end + 2 >= value.size() || !is_hex(value[host_end + 1]) || !is_hex(value[host_end + 2]))
                    return false;
                host_end += 3;
                continue;
            }
            if (!is_unreserved(c) && !is_sub_delim(c))
                return false;
            ++host_end;
        }
    }
    if (host_end == value.size())
        return true;
    // Only the bracket form can fail here, as in "[::1]x"; the loop for names stops at a colon or
    // at the end.
    if (value[host_end] != ':')
        return false;
    for (size_t i = host_end + 1; i < value.size(); ++i)
        if (!is_digit(value[i]))
            return false;
    return true;
}

const char* http_head_verdict_status(http_head_reader::verdict v)
{
    switch (v) {
    case http_head_reader::verdict::malformed: return "400 Bad Request";
    case http_head_reader::verdict::too_large: return "431 Request Header Fields Too Large";
    case http_head_reader::verdict::target_too_long: return "414 URI Too Long";
    default: return nullptr;
    }
}

http_head_reader::verdict http_head_reader::decide(verdict v)
{
    verdict_ = v;
    return v;
}

http_head_reader::verdict http_head_reader::read(std::string_view text, size_t max_length)
{
    // A decided head is not read further, so bytes that follow its empty line stay uncounted in
    // the caller's text.
    if (verdict_ != verdict::partial)
        return verdict_;
    for (; at_ < text.size(); ++at_) {
        const unsigned char c = text[at_];
        // With max_length 100 the head may fill offsets 0 to 99 from line_at_, and a byte at 100
        // ends it. Empty lines before the request line are exempt, as line_at_ is not set until
        // that line begins.
        if (part_ != part::start && part_ != part::start_lf && at_ - line_at_ >= max_length)
            return decide(part_ == part::target ? verdict::target_too_long : verdict::too_large);
        switch (part_) {
        case part::start:
            if (c == '\r') {
                part_ = part::start_lf;
                continue;
            }
            // The first byte other than CR begins the request line and is judged as a method byte
            // by falling through.
            line_at_ = at_;
            part_ = part::method;
            [[fallthrough]];
        case part::method:
            if (c == ' ' && at_ > line_at_) {
                target_at_ = at_ + 1;
                part_ = part::target;
            } else if (!http_is_tchar(c)) {
                return decide(verdict::malformed);
            }
            break;
        case part::start_lf:
            if (c != '\n')
                return decide(verdict::malformed);
            part_ = part::start;
            break;
        case part::target:
            if (c == ' ' && at_ > target_at_) {
                version_at_ = at_ + 1;
                part_ = part::version;
            } else if (!is_vchar(c)) {
                return decide(verdict::malformed);
            }
            break;
        case part::version: {
            // In "HTTP/1.1" i runs from 0 to 7 and the CR stands at 8. Whatever two digits are
            // found pass here and are only stored.
            const size_t i = at_ - version_at_;
            static const char name[] = "HTTP/";
            bool fits;
            if (i < 5) {
                fits = c == static_cast<unsigned char>(name[i]);
            } else if (i == 5 || i == 7) {
                fits = is_digit(c);
                (i == 5 ? major_ : minor_) = c - '0';
            } else if (i == 6) {
                fits = c == '.';
            } else {
                fits = c == '\r';
                part_ = part::line_lf;
            }
            if (!fits)
                return decide(verdict::malformed);
            break;
        }
        case part::line_lf:
            if (c != '\n')
                return decide(verdict::malformed);
            part_ = part::field_start;
            break;
        case part::field_start:
            // A blank here would fold the line before (obs-fold) or stand before the
            // first field; a colon would leave the name empty.
            if (c == '\r')
                part_ = part::end_lf;
            else if (http_is_tchar(c))
                part_ = part::name;
            else
                return decide(verdict::malformed);
            break;
        case part::name:
            if (c == ':')
                part_ = part::value;
            else if (!http_is_tchar(c))
                return decide(verdict::malformed);
            break;
        case part::value:
            if (c == '\r')
                part_ = part::line_lf;
            else if (!is_value_byte(c))
                return decide(verdict::malformed);
            break;
        case part::end_lf:
            if (c != '\n')
                return decide(verdict::malformed);
            // The return skips the loop's own increment, so the last LF is counted here and
            // length() includes it.
            ++at_;
            part_ = part::done;
            return decide(verdict::whole);
        case part::done:
            return verdict_;
        }
    }
    return verdict::partial;
}

size_t http_head_reader::take_empty_lines()
{
    // n counts the bytes before the request line. After CR LF and "GET / " it is 2: at_ goes from
    // 8 to 6, target_at_ from 6 to 4 and version_at_ from 8 to 6.
    size_t n;
    if (part_ == part::start)
        n = at_;
    else if (part_ == part::start_lf)
        n = at_ - 1; // the CR of a line not ended yet stays
    else
        n = line_at_;
    if (n == 0)
        return 0;
    at_ -= n;
    // line_at_ is still 0 while no request line has begun; subtracting would wrap round.
    line_at_ = line_at_ >= n ? line_at_ - n : 0;
    // 0 means not found yet and has to stay 0. An offset that was found lies behind a method byte
    // and a space, so the shift cannot bring it to 0.
    if (target_at_ != 0)
        target_at_ -= n;
    if (version_at_ != 0)
        version_at_ -= n;
    return n;
}

std::string_view http_head_reader::method(std::string_view text) const
{
    // The - 1 leaves out the space: with line_at_ 0 and target_at_ 4 the view has 3 bytes, as in
    // "GET". It points into text and is valid only as long as those bytes are.
    return target_at_ == 0 ? std::string_view() : text.substr(line_at_, target_at_ - 1 - line_at_);
}

std::string_view http_head_reader::target(std::string_view text) const
{
    return version_at_ == 0 ? std::string_view() : text.substr(target_at_, version_at_ - 1 - target_at_);
}
