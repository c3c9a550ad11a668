/*
 * Builds ONVIF reply text and cuts values out of request text, both by plain string work. On the
 * reply side the specific faults go through onvif_fault, which assembles a SOAP body and has
 * onvif_wrap append it between the envelope tags, while onvif_fill puts escaped values into
 * templates. On the request side the extractors search the raw body and report failure as an empty
 * string, 0, false or -1. Only the envelope start tag is kept between calls.
 */
#include "web/onvif_soap.h"

#include "core/xml_stream.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

const char onvif_xml_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
const char onvif_firmware_version[] = "1.77";
const char onvif_envelope_end[] = "</SOAP-ENV:Envelope>";

namespace {

// Each row is a prefix and its URI, written out as one xmlns attribute. Receivers compare the URIs
// as plain text, so changing a single character names a different namespace.
const char* const k_namespaces[][2] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope"},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding"},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
    {"xsd", "http://www.w3.org/2001/XMLSchema"},
    {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing"},
    {"wsdd", "http://schemas.xmlsoap.org/ws/2005/04/discovery"},
    {"chan", "http://schemas.microsoft.com/ws/2005/02/duplex"},
    {"wsa5", "http://www.w3.org/2005/08/addressing"},
    {"xmime", "http://tempuri.org/xmime.xsd"},
    {"xop", "http://www.w3.org/2004/08/xop/include"},
    {"wsrfbf", "http://docs.oasis-open.org/wsrf/bf-2"},
    {"ns3", "http://www.onvif.org/ver10/pacs"},
    {"tt", "http://www.onvif.org/ver10/schema"},
    {"wstop", "http://docs.oasis-open.org/wsn/t-1"},
    {"wsrfr", "http://docs.oasis-open.org/wsrf/r-2"},
    {"ns1", "http://www.onvif.org/ver10/actionengine/wsdl"},
    {"ns2", "http://www.onvif.org/ver10/accesscontrol/wsdl"},
    {"ns4", "http://www.onvif.org/ver10/doorcontrol/wsdl"},
    {"ns5", "http://www.onvif.org/ver10/advancedsecurity/wsdl"},
    {"tad", "http://www.onvif.org/ver10/analyticsdevice/wsdl"},
    {"tan", "http://www.onvif.org/ver20/analytics/wsdl"},
    {"tdn", "http://www.onvif.org/ver10/network/wsdl"},
    {"tds", "http://www.onvif.org/ver10/device/wsdl"},
    {"tev", "http://www.onvif.org/ver10/events/wsdl"},
    {"wsnt", "http://docs.oasis-open.org/wsn/b-2"},
    {"timg", "http://www.onvif.org/ver20/imaging/wsdl"},
    {"tls", "http://www.onvif.org/ver10/display/wsdl"},
    {"tmd", "http://www.onvif.org/ver10/deviceIO/wsdl"},
    {"tptz", "http://www.onvif.org/ver20/ptz/wsdl"},
    {"trc", "http://www.onvif.org/ver10/recording/wsdl"},
    {"trp", "http://www.onvif.org/ver10/replay/wsdl"},
    {"trt", "http://www.onvif.org/ver10/media/wsdl"},
    {"trv", "http://www.onvif.org/ver10/receiver/wsdl"},
    {"tse", "http://www.onvif.org/ver10/search/wsdl"},
};

bool is_name_char(unsigned char c) { return isalnum(c) || c == '_' || c == '-' || c == '.'; }

// Appends code point cp as UTF-8; false for values XML does not allow.
bool append_utf8(std::string& out, unsigned long cp)
{
    // The upper limit also catches an overflowing reference, for which strtoul returns ULONG_MAX.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // Two bytes carry 5 and 6 bits: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        // Four bytes carry 3, 6, 6 and 6 bits: 0x1F600 becomes F0 9F 98 80.
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
    return true;
}

} // namespace

const std::string& onvif_envelope_start()
{
    // The static is filled on the first call and initialised just once even when threads race, so
    // the returned reference stays valid for later callers.
    static const std::string tag = [] {
        std::string t = "<SOAP-ENV:Envelope";
        for (const auto& ns : k_namespaces)
            t += std::string(" xmlns:") + ns[0] + "=\"" + ns[1] + "\"";
        return t + ">";
    }();
    return tag;
}

void onvif_wrap(std::string& output, const std::string& body)
{
    output += onvif_envelope_start();
    output += body;
    output += onvif_envelope_end;
}

std::string xml_unescape(const std::string& text)
{
    static const std::pair<const char*, char> named[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    // One pass, and output is not scanned again: in "&amp;lt;" the first five characters become
    // "&" and the scan goes on at "lt;", so the result is "&lt;" and not "<".
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        bool done = false;
        for (const auto& n : named) {
            size_t len = strlen(n.first);
            if (text.compare(i, len, n.first) == 0) {
                out += n.second;
                i += len;
                done = true;
                break;
            }
        }
        if (!done && i + 2 < text.size() && text[i + 1] == '#') {
            size_t semi = text.find(';', i);
            // The limit keeps a stray "&#" from pairing with a distant semicolon. The largest code
            // point still fits: in "&#x10FFFF;" and in "&#1114111;" the semicolon lies 9
            // characters after the ampersand.
            if (semi != std::string::npos && semi - i <= 10) {
                std::string digits = text.substr(i + 2, semi - i - 2);
                int base = 10;
                if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
                    base = 16;
                    digits.erase(0, 1);
                }
                char* end = nullptr;
                unsigned long cp = digits.empty() ? 0 : strtoul(digits.c_str(), &end, base);
                // end stays null when there were no digits, and points at a leftover character
                // when the digits were not all numeric. append_utf8 runs last, so a refused
                // reference has added nothing to out and is copied as it stands.
                if (end && *end == '\0' && append_utf8(out, cp)) {
                    i = semi + 1;
                    done = true;
                }
            }
        }
        if (!done)
            out += text[i++];
    }
    return out;
}

std::string onvif_fill(const std::string& text, const onvif_values& values)
{
    std::string out = text;
    for (const auto& v : values) {
        const std::string name = v.first;
        const std::string value = xml_escape(v.second);
        // Stepping past the inserted value keeps a value that contains its own placeholder name
        // from being replaced again without end. The name must not be empty, as find would then
        // match at each position and the loop would not finish.
        for (size_t pos = 0; (pos = out.find(name, pos)) != std::string::npos; pos += value.size())
            out.replace(pos, name.size(), value);
    }
    return out;
}

void onvif_fault(std::string& output, const char* code, const char* subcode, const char* nested, const char* reason)
{
    // The arguments go in unescaped, so callers must pass text that is already valid XML content.
    std::string body = "<SOAP-ENV:Body><SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>";
    body += code;
    body += "</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>";
    body += subcode;
    body += "</SOAP-ENV:Value>";
    // The nested code belongs inside the outer Subcode, after its Value, so the outer element is
    // closed only after this block. A null nested leaves the inner element out.
    if (nested) {
        body += "<SOAP-ENV:Subcode><SOAP-ENV:Value>";
        body += nested;
        body += "</SOAP-ENV:Value></SOAP-ENV:Subcode>";
    }
    body += "</SOAP-ENV:Subcode></SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">";
    body += reason;
    body += "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault></SOAP-ENV:Body>";
    onvif_wrap(output, body);
}

void onvif_action_not_supported(std::string& output)
{
    onvif_fault(output, "env:Receiver", "ter:ActionNotSupported", "ter:InvalidOperation",
                "Optional Action Not Implemented");
}

void onvif_not_authorized(std::string& output)
{
    onvif_fault(output, "env:Sender", "ter:NotAuthorized", nullptr, "Sender not Authorized");
}

void onvif_invalid_value(std::string& output, const char* subcode)
{
    onvif_fault(output, "env:Sender", "ter:InvalidArgVal", subcode, "Argument Value Invalid");
}

std::string xml_tag_value(const std::string& body, size_t start, const std::string& tag)
{
    // The text must follow "<" directly, so tag has to include the prefix the sender used. The
    // start tag may carry attributes, because the value begins after the next ">".
    size_t open = body.find("<" + tag, start);
    if (open == std::string::npos)
        return "";
    size_t gt = body.find('>', open);
    if (gt == std::string::npos)
        return "";
    size_t close = body.find("</" + tag, gt + 1);
    if (close == std::string::npos)
        return "";
    return body.substr(gt + 1, close - gt - 1);
}

long xml_field_number(const std::string& body, size_t start, const std::string& tag)
{
    size_t at = body.find(tag, start);
    if (at == std::string::npos)
        return 0;
    // The value starts right after the searched text, so tag must include its closing ">". With
    // "<Hour>", the input "<Hour>7</Hour>" gives 7.
    size_t from = at + tag.size();
    size_t close = body.find("</", from);
    if (close == std::string::npos || close == from)
        return 0;
    std::string value = body.substr(from, close - from);
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would otherwise turn a
    // good number into 0.
    errno = 0;
    long number = strtol(value.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : number;
}

bool xml_local_value(const std::string& body, size_t start, const std::string& local, std::string& value,
                     std::string* attributes)
{
    for (size_t pos = body.find(local, start); pos != std::string::npos; pos = body.find(local, pos + 1)) {
        size_t end = pos + local.size();
        // A later match would end even further on, so the search can stop here.
        if (end >= body.size())
            return false;
        unsigned char after = body[end];
        // Rejects longer names that merely begin with local: in "UsernameToken" the character
        // after "Username" is "T".
        if (after != '>' && after != '/' && !isspace(after))
            continue;
        // "<" + local, or "<" + prefix + ":" + local.
        size_t lt = pos;
        // Walks back over the prefix: for "<tt:Name" lt goes from the N to the colon and then to
        // the first t, which must follow "<". End tags fail this test because a slash stands
        // there, and an empty prefix, as in "<:Name", is refused too.
        if (lt > 0 && body[lt - 1] == ':') {
            lt -= 1;
            while (lt > 0 && is_name_char(body[lt - 1]))
                --lt;
        }
        if (lt == 0 || body[lt - 1] != '<' || (lt != pos && lt == pos - 1))
            continue;
        size_t gt = body.find('>', end);
        if (gt == std::string::npos)
            return false;
        // Set before the value is looked for, so it can be filled even when the call returns
        // false. For a self-closing tag it includes the final slash.
        if (attributes)
            *attributes = body.substr(end, gt - end);
        if (body[gt - 1] == '/') {
            value.clear();
            return true;
        }
        // This is the next end tag of whatever name, so for an element with children the value
        // runs from the first child's start tag to the first end tag inside.
        size_t close = body.find("</", gt + 1);
        if (close == std::string::npos)
            return false;
        value = body.substr(gt + 1, close - gt - 1);
        return true;
    }
    return false;
}

int onvif_token_channel(const std::string& body, const std::string& stem)
{
    size_t at = body.find(stem);
    if (at == std::string::npos)
        return -1;
    // Two characters cover 10 to 15. For a one-digit number the second is usually the closing
    // quote, which is cut: 7 and a quote become "7". substr cannot throw, since the stem was found
    // in full.
    std::string digits = body.substr(at + stem.size(), 2);
    if (digits.size() == 2 && digits[1] == '"')
        digits.resize(1);
    // The unsigned conversion makes a negative number huge, so the single test against 15 refuses
    // it along with 16 and above.
    unsigned channel = unsigned(atoi(digits.c_str()));
    return channel > 15 ? -1 : int(channel);
}
