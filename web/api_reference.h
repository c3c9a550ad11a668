// The API reference (docs/api.md) written from the route table and the setter key
// table, with the RTSP server's replies and the ONVIF operations offered, so that the
// committed document can be checked against the code.
#pragma once

#include <string>

// The whole document in Markdown.
std::string api_reference_markdown();
