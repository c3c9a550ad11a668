// Base64 decoding for the Basic credentials of the HTTP and RTSP servers, shared
// by encoderd and libsurvsip.
#pragma once

#include <string>

// Decodes whole groups of four characters (a trailing partial group is ignored);
// '=' and characters outside the alphabet count as 'A' (zero bits), and zero
// bytes at the end of the result are trimmed.
std::string base64_decode(const std::string& text);
