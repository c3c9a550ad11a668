// The pieces every ONVIF reply and request goes through: the SOAP envelope with the
// unit's namespace declarations, filling a reply text's named holes with escaped
// values, the faults, and the request-field extractors that cut values out of a
// SOAP body by searching for tags (the services keep no XML parser).
#pragma once

#include <string>
#include <utility>
#include <vector>

// The XML declaration line that starts every ONVIF reply body.
extern const char onvif_xml_declaration[];

// The firmware version the device service reports.
extern const char onvif_firmware_version[];

// The SOAP-ENV:Envelope start tag with its namespace declarations, and the end tag.
const std::string& onvif_envelope_start();
extern const char onvif_envelope_end[];

// Appends the envelope around body to output.
void onvif_wrap(std::string& output, const std::string& body);

// The five predefined entities and numeric character references back to their
// characters; anything else is kept as it stands.
std::string xml_unescape(const std::string& text);

// Every occurrence of each placeholder name ("%%hostname%%") in text replaced by
// the XML-escaped value.
using onvif_values = std::vector<std::pair<const char*, std::string>>;
std::string onvif_fill(const std::string& text, const onvif_values& values);

// A SOAP 1.2 fault inside the envelope: Code/Value code, Subcode/Value subcode
// with an optional nested Subcode/Value, and Reason/Text.
void onvif_fault(std::string& output, const char* code, const char* subcode, const char* nested,
                 const char* reason);
// The fault of an operation this unit does not implement.
void onvif_action_not_supported(std::string& output);
// The fault of a changing operation sent without valid credentials.
void onvif_not_authorized(std::string& output);
// The fault of a changing operation whose value cannot be stored.
void onvif_invalid_value(std::string& output, const char* subcode);

// "<" + tag at or after start; the value runs from just past the end of that start
// tag to the next "</" + tag. "" when either tag is missing. Taken as it stands.
std::string xml_tag_value(const std::string& body, size_t start, const std::string& tag);
// The tag (with its brackets, "<Hour>") at or after start; its value up to the next
// "</" read as a decimal number (blanks and a sign allowed, stops at the first
// non-digit). 0 when the tag or the "</" is missing or nothing is numeric.
long xml_field_number(const std::string& body, size_t start, const std::string& tag);
// The value of the first element named local (any prefix or none) at or after
// start: from past its start tag to the next "</". attributes receives the text of
// the start tag after the name. false when there is no such element.
bool xml_local_value(const std::string& body, size_t start, const std::string& local, std::string& value,
                     std::string* attributes = nullptr);
// The channel (0-15) named by the one or two characters after the first stem in
// the body ("BrevanProfile7"), or -1 when there is no stem or the number is above 15.
int onvif_token_channel(const std::string& body, const std::string& stem);
