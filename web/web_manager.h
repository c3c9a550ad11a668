// The unit's web server: one object on the TCP service framework that keeps an
// http_session per connection, the route table (API routes first, then the live
// stream routes) and the live-stream fan-out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/tcp_service.h"
#include "web/http_live_streams.h"
#include "web/http_service.h"
#include "web/http_session.h"
#include "web/onvif_service.h"

class web_manager final : public tcp_handle {
public:
    web_manager();
    ~web_manager();

    // Starts listening on port1 and, when different and not 0, port2; 0 or -1.
    int listen(int port1, int port2);
    void close_all();
    void stop();
    // See accept_service::stop_taking_requests and wait_until_answered.
    void stop_taking_requests() { accept_->stop_taking_requests(); }
    bool wait_until_answered(int limit_ms) { return accept_->wait_until_answered(limit_ms); }

    void on_accept(unsigned session, int port) override;
    void on_close(unsigned session) override;
    void on_receive(unsigned session, orla::shared_buffer* packet) override;

    http_service& routes() { return http_; }
    http_stream& streams() { return *stream_; }
    // Number of open web connections (read on the dispatch thread).
    size_t session_count() const { return sessions_.size(); }

private:
    std::unique_ptr<accept_service> accept_;
    http_service http_;
    std::map<uint64_t, http_session> sessions_;
    std::unique_ptr<http_stream> stream_;
    std::unique_ptr<onvif_service> onvif_;
};

// The running server, or null before web_server_start.
web_manager* web_server();
// web_server_start with given ports (tests use free ports; the unit uses 80 and
// http_port). Always 0.
int web_server_start_on(int port1, int port2);
// Stops and destroys the server (nothing in the unit calls it).
void web_server_stop();
