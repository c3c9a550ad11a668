// Language codes of the TS multiplexer core's language descriptors.
#pragma once

#include <string>

// The ISO 639-2/T code of a language text: a 2-letter text is read as ISO 639-1,
// a longer one by its first 3 letters as ISO 639-2/B; "???" when not found.
const char* iso639_2T_of(const std::string& text);
