/*
 * Thin adapters between the web code and the TCP service: strings become pointer and int length,
 * and 64-bit session keys are narrowed to the service's unsigned ids.
 */
#include "web/web_send.h"

#include "core/tcp_service.h"

#include <type_traits>

void web_send_parts(accept_service* service, uint64_t session, const std::string& head, const std::string& body)
{
    // An empty body is passed as a null pointer with length 0, so the service gets the head alone.
    service->send_parts(unsigned(session), head.data(), int(head.size()), body.empty() ? nullptr : body.data(),
                        int(body.size()));
}

void web_send_parts_last(accept_service* service, uint64_t session, const std::string& head)
{
    service->send_parts_last(unsigned(session), head.data(), int(head.size()));
}

void web_send_parts_closing(accept_service* service, uint64_t session, const std::string& head)
{
    service->send_parts_closing(unsigned(session), head.data(), int(head.size()));
}

void web_send_many(accept_service* service, const std::set<uint32_t>& sessions, const void* a, size_t a_length,
                   const void* b, size_t b_length, const void* c, size_t c_length)
{
    // The two set types are the same only while uint32_t is unsigned; elsewhere the build stops
    // here.
    static_assert(std::is_same<uint32_t, unsigned>::value, "session sets pass through without a copy");
    service->send_many(sessions, a, int(a_length), b, int(b_length), c, int(c_length));
}
