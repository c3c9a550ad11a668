// What every settings handler of the web API shares: the handler's call shape, the
// parameter look-up with its number conversions, the index rule and the XML reply.
#pragma once

#include "core/xml_stream.h"
#include "web/http_service.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Ordered (name, value) pairs of one request; a look-up takes the first equal name.
using api_params = std::vector<std::pair<std::string, std::string>>;
// {content type, body}
using api_reply = std::pair<std::string, std::string>;

// One request as a settings handler sees it: the routed request.
using api_request = http_route_request;

// The handler shape of every API route; true when handled.
using api_handler = bool (*)(const api_request& request, api_reply& reply);

// The value of the first parameter called name, or null when absent.
const std::string* api_find(const api_params& params, const char* name);

// The C atoi rule (0 when no digits) and the strtoul base-10 rule (a minus sign wraps).
int32_t api_to_int(const std::string& text);
uint32_t api_to_uint(const std::string& text);

// True when the text is a number: after white space and one optional sign, a digit.
bool api_has_digits(const std::string& text);
// Look-ups with conversion: false when the parameter is absent or holds no number
// ("", " ", "abc"), so that such a value is refused instead of stored as 0.
bool api_int(const api_params& params, const char* name, int32_t& value);
bool api_uint(const api_params& params, const char* name, uint32_t& value);

// An index parameter: 0 when absent, else clamped to 0..3.
int api_index(const api_params& params, const char* name);

// The setters' success reply: "succeed" as text/html.
void api_reply_text(api_reply& reply, const std::string& body);
// A getter's document: the XML declaration, the root element around body, text/xml.
void api_reply_xml(api_reply& reply, const char* root, const std::string& body);
// A getter's document from a settings view: view(xml) writes the elements.
template <typename View> void api_reply_view(api_reply& reply, const char* root, View view)
{
    xml_stream xml;
    view(xml);
    api_reply_xml(reply, root, xml.str());
}
