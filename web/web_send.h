// The web server's ways of queuing bytes on its connections through the TCP
// service: one joined buffer per reply, one shared buffer per fan-out.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core/shared_buffer.h"

class accept_service;

// Header and body joined into one buffer and queued on the session.
void web_send_parts(accept_service* service, uint64_t session, const std::string& head,
                    const std::string& body = std::string());
// The same, and the connection closes once it has been written and a quiet period
// has passed (the client may still be sending what the reply refused).
void web_send_parts_last(accept_service* service, uint64_t session, const std::string& head);
// The same, and the connection closes as soon as it has been written.
void web_send_parts_closing(accept_service* service, uint64_t session, const std::string& head);
// Up to three byte ranges joined once and queued on every session of the set.
void web_send_many(accept_service* service, const std::set<uint32_t>& sessions, const void* a, size_t a_length,
                   const void* b = nullptr, size_t b_length = 0, const void* c = nullptr, size_t c_length = 0);
