// The request head as RFC 9112 writes it, read byte by byte as it arrives: the
// request line (method token SP request-target SP HTTP-version), field lines
// (token ":" OWS field-value OWS, values of visible characters, obs-text, SP and
// HTAB), CR LF at the end of every line and an empty line at the end. Empty lines
// before the request line are taken and set apart (RFC 9112 2.2). The first byte
// that the grammar does not allow decides: the head is malformed, whatever follows.
// This is the one reader of heads that the web server has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class http_head_reader {
public:
    enum class verdict {
        partial,         // no byte outside the grammar so far, the head goes on
        whole,           // a whole head, its empty line included
        malformed,       // a byte the grammar does not allow where it stands
        too_large,       // max_length bytes of head and no end yet
        target_too_long, // the same, still within the request-target
    };

    // Reads the bytes of text that the last calls did not read (text begins with
    // the bytes given before). max_length bounds the head from its request line on.
    // Once the verdict is no longer partial, it stays.
    verdict read(std::string_view text, size_t max_length);

    // The bytes of the empty lines before the request line read so far, forgotten
    // by the reader: the caller drops them from the front of its text.
    size_t take_empty_lines();

    // For a whole head: its length (empty lines before it excluded), the method and
    // the target within text, and the version's digits.
    size_t length() const { return at_ - line_at_; }
    std::string_view method(std::string_view text) const;
    std::string_view target(std::string_view text) const;
    int major_version() const { return major_; }
    int minor_version() const { return minor_; }

private:
    enum class part : uint8_t {
        start,       // before the request line: an empty line or the method
        start_lf,    // the LF of an empty line before it
        method,      // tchar... SP
        target,      // VCHAR... SP
        version,     // "HTTP/" DIGIT "." DIGIT
        line_lf,     // the LF of the request line or a field line
        field_start, // a field name's first tchar, or the CR of the empty line
        name,        // tchar... ":"
        value,       // OWS field-value OWS, up to CR
        end_lf,      // the LF of the empty line
        done,
    };
    verdict decide(verdict v);

    part part_ = part::start;
    verdict verdict_ = verdict::partial;
    size_t at_ = 0;      // bytes read
    size_t line_at_ = 0; // where the request line begins
    size_t target_at_ = 0, version_at_ = 0;
    int major_ = 0, minor_ = 0;
};

// Whether a byte is a tchar of a token (RFC 9110 5.6.2).
bool http_is_tchar(unsigned char c);
// Whether a Host field value is uri-host [":" port] (RFC 9110 7.2, RFC 3986 3.2).
bool http_host_valid(std::string_view value);
// The status line that a head's verdict gets: null for partial and whole.
const char* http_head_verdict_status(http_head_reader::verdict v);
