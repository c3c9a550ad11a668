#include "outputs/loggable_url.h"

std::string loggable_url(const std::string& url)
{
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return url.empty() ? url : "***";
    size_t authority = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?", authority);
    if (authority_end == std::string::npos)
        authority_end = url.size();
    std::string host = url.substr(authority, authority_end - authority);
    size_t at = host.rfind('@');
    if (at != std::string::npos)
        host.erase(0, at + 1);
    std::string out = url.substr(0, authority) + host;
    if (authority_end == url.size())
        return out;
    size_t rest = authority_end;
    if (url[rest] == '/') {
        size_t element_end = url.find_first_of("/?", rest + 1);
        if (element_end == std::string::npos)
            return out + url.substr(rest);
        out += url.substr(rest, element_end - rest);
        rest = element_end;
    }
    return out + url[rest] + "***";
}
