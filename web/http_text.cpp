#include "web/http_text.h"

namespace {

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::string base64_decode_text(const std::string& text)
{
    // Groups of four characters; a character outside the alphabet (padding included)
    // counts as zero bits, as the usual embedded decoders do.
    std::string out;
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        int v[4];
        for (int k = 0; k < 4; ++k) {
            int b = base64_value(text[i + k]);
            v[k] = b < 0 ? 0 : b;
        }
        out += char((v[0] << 2) | (v[1] >> 4));
        out += char(((v[1] & 0x0f) << 4) | (v[2] >> 2));
        out += char(((v[2] & 0x03) << 6) | v[3]);
    }
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}
