// libFuzzer target: arbitrary bytes as an ONVIF request body through the request
// field extractors, the token reader, the entity decoder and the XML reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/onvif_soap.h"
#include "web/onvif_xml.h"

// Feeds the same bytes to each helper in turn and traps when a result breaks its bound; calls
// whose result is dropped only have to return without crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    // Ranges from 0 to size + 1, so a search can also begin past the end: 3 bytes starting with 9
    // give 9 % 5 = 4. Empty input never reads data[0].
    size_t start = size ? data[0] % (size + 2) : 0;
    for (const char* tag : {"tds:Name", "Scopes", "tt:PlainText", ""}) {
        std::string value = xml_tag_value(body, start, tag);
        if (value.size() > body.size())
            __builtin_trap();
    }
    for (const char* tag : {"<Hour>", "<Year>", "<", ""})
        xml_field_number(body, start, tag);
    std::string value, attributes;
    for (const char* local : {"UsernameToken", "Password", "Probe", "P"})
        if (xml_local_value(body, start, local, value, &attributes) && value.size() + attributes.size() > body.size())
            __builtin_trap();
    for (const char* stem : {"BrevanProfile", "BrevanVEncoderToken", ""}) {
        int channel = onvif_token_channel(body, stem);
        if (channel < -1 || channel > 15)
            __builtin_trap();
    }
    if (xml_unescape(body).size() > body.size())
        __builtin_trap();
    // The inserted text may itself contain %%a%%, so filling must end even then.
    onvif_fill(body, {{"%%a%%", body}});
    std::unique_ptr<xml_element> root = xml_parse(body);
    if (root && root->find("Hour") && root->find("Hour")->text.size() > body.size())
        __builtin_trap();
    // root may be null here, unlike in the guarded check above.
    soap_operation(root.get());
    return 0;
}
