// Base64 decoding of Basic credentials.
#pragma once

#include <string>

// Base64 to bytes, trailing zero bytes trimmed.
std::string base64_decode_text(const std::string& text);
