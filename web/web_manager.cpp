/*
 * Runs the HTTP server as callbacks from the TCP service: a new connection gets a session object,
 * received packets go to that object, and a closed connection is dropped from both the session map
 * and the stream viewers. The constructor fills the route table before listen names this object as
 * the handler, so no request meets a half-built table. One global instance, guarded by a mutex, is
 * made, found and destroyed through the free functions at the end.
 */
#include "web/web_manager.h"

#include <cstdio>

#include "web/web_api_routes.h"
#include "web/web_settings.h"

namespace {

std::mutex g_server_mutex;
web_manager* g_server = nullptr;

} // namespace

web_manager::web_manager() : accept_(new_accept_service())
{
    stream_ = std::make_unique<http_stream>(&http_, accept_.get());
    register_api_routes(*this);
    stream_->register_routes(web_setting_stream_uris());
    onvif_ = std::make_unique<onvif_service>(&http_, accept_.get());
    onvif_->register_routes();
}

// The service goes first and is waited for in full (not the short join of stop):
// its dispatch thread calls into the sessions and streams destroyed after it.
web_manager::~web_manager() { accept_.reset(); }

int web_manager::listen(int port1, int port2)
{
    accept_->set_handler(this);
    accept_->set_refusal("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // One port cannot be listened on twice, so an equal second port is passed as 0: listen(80, 80)
    // starts 80 alone.
    return accept_->start(port1, port2 == port1 ? 0 : port2) ? 0 : -1;
}

void web_manager::close_all() { accept_->close_all_between_requests(); }

void web_manager::stop() { accept_->stop(); }

void web_manager::on_accept(unsigned session, int port)
{
    printf("on_tcp_accept %d, port:%d\n", int(session), port);
    sessions_.emplace(uint64_t(session), http_session(session, &http_, accept_.get(), port));
}

void web_manager::on_close(unsigned session)
{
    printf("on_tcp_close %d\n", int(session));
    sessions_.erase(uint64_t(session));
    stream_->remove_session(session);
}

void web_manager::on_receive(unsigned session, orla::shared_buffer* packet)
{
    auto it = sessions_.find(uint64_t(session));
    if (it == sessions_.end())
        return;
    http_session& http = it->second;
    http.on_receive(packet->buf->data, packet->buf->size, packet->aux[6]);
    // Between requests the wait for the next head runs; a live viewer has sent its
    // request and now only receives.
    accept_->set_waiting_for_request(session, http.waiting_for_request() && !stream_->has_viewer(session));
}

web_manager* web_server()
{
    // The lock covers only the read of the pointer; callers use the server after it is released,
    // so web_server_stop must not run while one of them still does.
    std::lock_guard<std::mutex> lock(g_server_mutex);
    return g_server;
}

int web_server_start_on(int port1, int port2)
{
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (g_server)
        return 0;
    g_server = new web_manager();
    if (g_server->listen(port1, port2) != 0) {
        // Reached when the pair of ports failed: port1 is tried alone, and only if that fails too
        // is a reboot requested. The object stays in g_server in each case.
        if (g_server->listen(port1, 0) != 0) {
            puts("start web_manager failed");
            web_reboot_in_background();
        } else {
            puts("start web_manager 80 only");
        }
    }
    printf("http:%d\n", port1);
    return 0;
}

void web_server_stop()
{
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (!g_server)
        return;
    g_server->stop();
    delete g_server;
    g_server = nullptr;
}
