// Base64 for Basic credentials: decoding for the HTTP and RTSP servers, encoding
// for the credentials the unit sends; shared by encoderd and libsurvsip.
#pragma once

#include <string>

// Decodes whole groups of four characters (a trailing partial group is ignored);
// '=' and characters outside the alphabet count as 'A' (zero bits), and zero
// bytes at the end of the result are trimmed.
std::string base64_decode(const std::string& text);

// Standard Base64 with padding.
std::string base64_encode(const std::string& bytes);
