// libFuzzer target: arbitrary bytes as a connection's receive buffer through the
// head reader (whole and a byte at a time) and every function of the request parser, and as a request's URL through the masking of the
// log line: whatever the parser reads back from a masked line carries no secret.
// Built with clang++ -fsanitize=fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/secret_params.h"
#include "web/http_head.h"
#include "web/http_request.h"

namespace {

// The masked form of text as the URL of a request line, read back by the parser:
// every secret parameter it finds holds the mask only, and every push URL no more
// than its log form (scheme and host).
void check_masked_url(const std::string& text)
{
    std::string masked = http_loggable_url(text);
    for (char& c : masked)
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            c = '&';
    std::string method, path;
    http_params params;
    if (!http_parse_request("GET /" + masked + " HTTP/1.1\r\nA: b\r\n\r\n", method, path, params))
        return;
    for (const auto& param : params)
        if ((is_secret_param(param.first) && param.second.find_first_not_of('*') != std::string::npos) ||
            (is_push_url_key(param.first) && loggable_url(param.second) != param.second))
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The parser's trace lines would flood the run.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint32_t head = 0, body = 0;
    std::string type, boundary, id;
    bool complete = http_request_complete(text, head, body, type, boundary, id);
    if (complete && head > text.size() + 0u && body == 0)
        __builtin_trap(); // a head longer than the text cannot be complete
    http_request_complete(text, head, body, type, boundary, id);

    std::string method, path;
    http_params params;
    // A request that is served names its path (another method is answered 501).
    const auto served = [&method] { return method == "GET" || method == "HEAD" || method == "POST"; };
    if (http_parse_request(text, method, path, params) && path.empty() && served())
        __builtin_trap();

    std::string value, user, password;
    get_header_value(text, "Host", value);
    std::string auth = get_authorization_header(text);
    split_basic_credentials(text, user, password);
    split_basic_credentials(auth, user, password);
    std::string uri, nc, cnonce, qop, response;
    parse_digest_fields(text, user, uri, nc, cnonce, qop, response);
    uint32_t length = 0;
    get_content_length(text, length);
    get_content_type(text, type, boundary);
    std::string body_text = text;
    get_request_body(body_text);
    is_edge_browser(text);
    std::string host, port, url_path;
    parse_http_url(text, host, port, url_path);
    get_header_values(text, "Content-Length");
    http_closes_after_reply(text);
    // The head reader judges the same whether the bytes come at once or one by one,
    // and a head it reads whole is one the parser splits.
    http_head_reader at_once, bytewise;
    const http_head_reader::verdict verdict = at_once.read(text, 4096);
    http_head_reader::verdict step = http_head_reader::verdict::partial;
    for (size_t n = 0; n <= size && step == http_head_reader::verdict::partial; ++n)
        step = bytewise.read(std::string_view(text).substr(0, n), 4096);
    if (step != verdict)
        __builtin_trap();
    if (verdict == http_head_reader::verdict::whole && !http_head_refusal(text) &&
        (!http_parse_request(text, method, path, params) || (path.empty() && served())))
        __builtin_trap();
    if (verdict == http_head_reader::verdict::whole && !http_head_refusal(text) && get_content_length(text, length)) {
        // A sound whole head's lengths are digits only.
        for (const std::string& v : get_header_values(text, "Content-Length"))
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
                __builtin_trap();
    }
    uint64_t first = 0, last = 0;
    if (get_byte_range(text, size, first, last) == http_range::single && (first > last || last >= size))
        __builtin_trap();
    check_masked_url(text);
    if (http_loggable_url(text).find("pass=") != std::string::npos) {
        // Every "pass=" value that starts a parameter must be masked.
        std::string masked = http_loggable_url(text);
        for (size_t pos = masked.find("?pass="); pos != std::string::npos; pos = masked.find("?pass=", pos + 1))
            if (masked.compare(pos + 6, 3, "***") != 0)
                __builtin_trap();
    }
    return 0;
}
