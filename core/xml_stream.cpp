/*
 * Each writer turns its value into text and hands it to element, which puts it between the tags as
 * it is. Escaping happens only on the way through write_text, which write_text_indexed also takes.
 * Tags are not escaped on any path, so callers must pass valid element names.
 */
#include "core/xml_stream.h"

#include "core/utf8_text.h"

#include <cstdio>

namespace {

// Characters XML 1.0 does not allow in a document: the C0 controls but tab, LF and CR.
bool xml_forbidden(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

const char replacement_character[] = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

std::string xml_escape(const std::string& text)
{
    std::string out;
    // A first estimate only: the text grows with each entity, "&" from one byte to five.
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = utf8_sequence_length(text, pos);
        if (length == 0) {
            // Not UTF-8 (a stored file from elsewhere, a Latin-1 text): one byte
            // replaced, so that the document stays well-formed.
            out += replacement_character;
            // Advancing by a single byte lets the next one be tried as a new start: E2 82 41 gives
            // two U+FFFD and then "A".
            ++pos;
            continue;
        }
        if (length > 1) {
            out.append(text, pos, length);
            pos += length;
            continue;
        }
        const char c = text[pos++];
        // Only single ASCII bytes get here, as longer sequences were copied whole above.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += xml_forbidden(static_cast<unsigned char>(c)) ? replacement_character : std::string(1, c); break;
        }
    }
    return out;
}

void xml_stream::element(const std::string& tag, const std::string& value)
{
    *this << '<' << tag << '>' << value << "</" << tag << ">\r\n";
}

void xml_stream::write_uint(const std::string& tag, uint32_t value) { element(tag, std::to_string(value)); }

void xml_stream::write_int(const std::string& tag, int32_t value) { element(tag, std::to_string(value)); }

void xml_stream::write_atomic_uint(const std::string& tag, const std::atomic<uint32_t>& value)
{
    write_uint(tag, value.load());
}

void xml_stream::write_text(const std::string& tag, const std::string& text) { element(tag, xml_escape(text)); }

void xml_stream::write_text_indexed(const char* tag_template, int index, const std::string& text)
{
    char tag[128];
    // The template is used as the format, so it must hold exactly one int conversion such as %d.
    snprintf(tag, sizeof tag, tag_template, index);
    write_text(tag, text);
}

void xml_stream::write_cstr(const std::string& tag, const char* text)
{
    if (!text) {
        *this << '<' << tag << '>';
        // With badbit set, later insertions do nothing, while the opening tag already written
        // stays in the buffer.
        setstate(std::ios::badbit);
        return;
    }
    element(tag, text);
}
