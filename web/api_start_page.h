// The start page "/": the web UI's index file in the configured language, read
// from the web folder beside the executable.
#pragma once

#include "web/api_request.h"

// The index file for a language: "indexE.html" for "english", else "index.html".
const char* start_page_file(const std::string& language);
// Serves the start page; false when the file cannot be read, so that the server
// goes on to serve the path as a file.
bool api_index(const api_request& request, api_reply& reply);
