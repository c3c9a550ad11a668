#include "core/xml_stream.h"

#include <cstdio>

std::string xml_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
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
    snprintf(tag, sizeof tag, tag_template, index);
    write_text(tag, text);
}

void xml_stream::write_cstr(const std::string& tag, const char* text)
{
    if (!text) {
        *this << '<' << tag << '>';
        setstate(std::ios::badbit);
        return;
    }
    element(tag, text);
}
