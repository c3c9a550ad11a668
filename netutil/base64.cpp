#include "netutil/base64.h"

namespace {

int base64_value(unsigned char c)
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
    return 0;
}

}  // namespace

std::string base64_decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t at = 0; at + 4 <= text.size(); at += 4) {
        unsigned group = 0;
        for (size_t i = 0; i < 4; ++i)
            group = group << 6 | static_cast<unsigned>(base64_value(static_cast<unsigned char>(text[at + i])));
        out.push_back(static_cast<char>(group >> 16 & 0xff));
        out.push_back(static_cast<char>(group >> 8 & 0xff));
        out.push_back(static_cast<char>(group & 0xff));
    }
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}
