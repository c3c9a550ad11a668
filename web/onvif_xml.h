// A small XML reader for SOAP requests: the body is parsed into elements named by
// their local names (prefixes dropped, as ONVIF clients use any prefix they like),
// so that request fields are found whatever prefix the client chose. Only what a
// request needs: elements, attributes, character data and CDATA; comments,
// processing instructions and the declaration are skipped; DTDs are refused.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct xml_element {
    std::string local;  // the name without its prefix
    std::string text;   // the character data directly inside, entities decoded
    std::vector<std::pair<std::string, std::string>> attributes; // local name, value
    std::vector<std::unique_ptr<xml_element>> children;

    // The first child named local, or null.
    const xml_element* child(const std::string& name) const;
    // The first element named local at any depth below this one, or null.
    const xml_element* find(const std::string& name) const;
    // The text of child local with blanks around it removed; "" when there is none.
    std::string child_text(const std::string& name) const;
};

// The root element of text; null when text is not well-formed (unclosed or
// crossed elements, bad names, a DTD, nesting deeper than 64).
std::unique_ptr<xml_element> xml_parse(const std::string& text);

// The first element inside the SOAP Body of a parsed envelope (the operation), or null.
const xml_element* soap_operation(const xml_element* envelope);
