// An in-memory text stream with XML element writers: "<tag>value</tag>" and CR LF per
// element. Used by the settings views, the device status document and the Wi-Fi scan
// list; the caller writes the declaration and the root element around them.
#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

// The text with & < > ' and the double quote replaced by their entities, each input
// character replaced at most once; every byte that is not part of well-formed UTF-8,
// and every control character XML does not allow, becomes U+FFFD, so that the text
// is always well-formed XML content whatever a setting holds.
std::string xml_escape(const std::string& text);

class xml_stream : public std::ostringstream {
public:
    void write_uint(const std::string& tag, uint32_t value);
    void write_int(const std::string& tag, int32_t value);
    // For the settings words that the pipeline shares: one sequentially consistent load.
    void write_atomic_uint(const std::string& tag, const std::atomic<uint32_t>& value);
    // The value is escaped.
    void write_text(const std::string& tag, const std::string& text);
    // The tag is the template printed with the index (at most 127 characters kept).
    void write_text_indexed(const char* tag_template, int index, const std::string& text);
    // Written as it is, not escaped. A null pointer writes the opening tag and leaves
    // the stream failed, so that nothing more is written to it.
    void write_cstr(const std::string& tag, const char* text);

private:
    void element(const std::string& tag, const std::string& value);
};
