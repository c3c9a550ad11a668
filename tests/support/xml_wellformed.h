// A small well-formedness check of the XML documents the unit writes: UTF-8
// throughout, no character XML forbids, one root element, matched tags, quoted
// attributes and only the predefined or numeric entities. Header-only, so that the
// fuzz targets built apart from the project can use it.
#pragma once

#include "core/utf8_text.h"

#include <string>
#include <vector>

namespace xml_check {

// Screens the whole document for encoding and control characters first, then moves one position
// through its tags and text. A stack of open element names carries the nesting between steps, and
// the first rule broken ends the check with a message. Names are read greedily with the character
// test here, while the entity reader moves the shared position itself.
inline bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
}

inline bool entity_at(const std::string& doc, size_t& pos)
{
    const size_t end = doc.find(';', pos);
    // The distance includes the ampersand, so at most nine characters fit before the semicolon:
    // "&#12345678;" has a distance of 10 and passes. A refusal here leaves pos on the ampersand.
    if (end == std::string::npos || end - pos > 10) return false;
    const std::string entity = doc.substr(pos + 1, end - pos - 1);
    bool ok = entity == "amp" || entity == "lt" || entity == "gt" || entity == "apos" || entity == "quot";
    if (!ok && entity.size() > 1 && entity[0] == '#') {
        ok = true;
        // Decimal digits only: "&#65;" passes, while the hexadecimal "&#x41;" is refused at the x.
        for (size_t i = 1; i < entity.size(); ++i) ok = ok && entity[i] >= '0' && entity[i] <= '9';
    }
    pos = end + 1;
    return ok;
}

// An empty text when doc is well-formed, else what is wrong and where.
inline std::string problem(const std::string& doc)
{
    if (!is_utf8(doc)) return "not UTF-8";
    for (size_t i = 0; i < doc.size(); ++i) {
        // Bytes of multi-byte UTF-8 characters are above 0x7f; where char is signed they would be
        // negative and count as control characters without this cast.
        const unsigned char c = static_cast<unsigned char>(doc[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return "control character at " + std::to_string(i);
    }
    size_t pos = 0;
    if (doc.compare(0, 5, "<?xml") == 0) {
        pos = doc.find("?>");
        if (pos == std::string::npos) return "unterminated declaration";
        pos += 2;
    }
    // Innermost element last. Empty means the scan is outside the root, where only white space and
    // tags may stand.
    std::vector<std::string> open;
    bool root_seen = false;
    while (pos < doc.size()) {
        const char c = doc[pos];
        if (c == '&') {
            if (open.empty() || !entity_at(doc, pos)) return "bad entity at " + std::to_string(pos);
            continue;
        }
        if (c == '>') return "stray > at " + std::to_string(pos);
        if (c != '<') {
            if (open.empty() && c != ' ' && c != '\t' && c != '\r' && c != '\n')
                return "text outside the root at " + std::to_string(pos);
            ++pos;
            continue;
        }
        const bool closing = pos + 1 < doc.size() && doc[pos + 1] == '/';
        size_t at = pos + (closing ? 2 : 1);
        const size_t name_start = at;
        while (at < doc.size() && name_char(doc[at])) ++at;
        const std::string name = doc.substr(name_start, at - name_start);
        // Comments, CDATA sections and further processing instructions end here too, as '!' and
        // '?' are not name characters.
        if (name.empty()) return "tag without a name at " + std::to_string(pos);
        if (!closing) {
            // Attributes: name="value" or name='value', the values without '<'.
            for (;;) {
                while (at < doc.size() && (doc[at] == ' ' || doc[at] == '\t' || doc[at] == '\r' || doc[at] == '\n')) ++at;
                if (at >= doc.size()) return "unterminated tag " + name;
                if (doc[at] == '>' || doc.compare(at, 2, "/>") == 0) break;
                const size_t attr = at;
                while (at < doc.size() && name_char(doc[at])) ++at;
                // The size test comes before the read of the quote. No space is accepted around
                // the equals sign.
                if (at == attr || at + 1 >= doc.size() || doc[at] != '=' || (doc[at + 1] != '"' && doc[at + 1] != '\''))
                    return "bad attribute in " + name;
                const size_t end = doc.find(doc[at + 1], at + 2);
                // With no '<' left, the second find gives npos, which is never below end.
                if (end == std::string::npos || doc.find('<', at + 2) < end) return "bad attribute value in " + name;
                at = end + 1;
            }
        } else if (at >= doc.size() || doc[at] != '>') {
            // Nothing may stand between name and bracket, so "</a >" is refused as well.
            return "bad closing tag " + name;
        }
        const bool empty_element = !closing && doc[at] == '/';
        pos = at + (empty_element ? 2 : 1);
        if (closing) {
            if (open.empty() || open.back() != name) return "closing tag " + name + " does not match";
            open.pop_back();
        } else {
            // In "<a/><b/>" the stack is empty again at b, so only root_seen shows that a root
            // came before.
            if (open.empty() && root_seen) return "a second root element " + name;
            root_seen = true;
            if (!empty_element) open.push_back(name);
        }
    }
    if (!open.empty()) return "unclosed element " + open.back();
    return root_seen ? "" : "no root element";
}

} // namespace xml_check
