/*
 * Free functions through which the rest of the program reaches the web server without holding it.
 * Each call looks the server up again, and the feeds do nothing while there is none. Feeds pass
 * through streams_for, which also rejects stream ids out of range, and then go to the matching
 * push method of the live streams. The reboot callback installed at start ties a handler's reboot
 * request to the delivery of its reply.
 */
#include "web/web_server.h"

#include "web/reboot_after_reply.h"

#include "core/system_utils.h"
#include "core/thread_registry.h"
#include "web/web_manager.h"
#include "web/web_settings.h"

#include <thread>

namespace {

void reboot_once_answered();

http_stream* streams_for(int stream)
{
    if (stream < 0 || stream >= http_stream_count)
        return nullptr;
    web_manager* server = web_server();
    return server ? &server->streams() : nullptr;
}

} // namespace

int web_server_start()
{
    // Installed before the server listens, so that even the first request handled can ask for a
    // reboot.
    web_set_reboot_once_answered(reboot_once_answered);
    return web_server_start_on(80, int(web_setting_http_port()));
}

void web_close_all()
{
    if (web_manager* server = web_server())
        server->close_all();
}

void web_stop_taking_requests()
{
    if (web_manager* server = web_server())
        server->stop_taking_requests();
}

bool web_wait_until_answered(int limit_ms)
{
    web_manager* server = web_server();
    // Without a server no reply is outstanding, so the answer is true at once.
    return !server || server->wait_until_answered(limit_ms);
}

namespace {

void reboot_once_answered()
{
    web_manager* server = web_server();
    // With no server there is no reply to wait for, so the reboot is asked for directly.
    if (!server) {
        reboot_system_slow();
        return;
    }
    // The handler's reply is queued when it returns: the wait and the reboot run
    // on a thread of their own, so that the reply is not held back by them.
    server->stop_taking_requests();
    // The detached thread keeps the bare server pointer, so the server must not be destroyed
    // before the wait ends.
    std::thread([server] {
        thread_register("reboot");
        // The result is not looked at: the unit reboots whether the replies arrived or the 3000 ms
        // ran out.
        server->wait_until_answered(web_reboot_reply_wait_ms);
        reboot_system_slow();
        thread_unregister(0);
    }).detach();
}

} // namespace

void web_end_refused_viewers()
{
    if (web_manager* server = web_server())
        server->streams().end_refused_viewers();
}

void web_push_mjpeg(int channel, const uint8_t* data, int length)
{
    // The sign is tested before the cast, since a length of -1 would become a huge size_t; a
    // length of 0 is passed on.
    if (http_stream* s = streams_for(channel); s && length >= 0)
        s->push_mjpeg(channel, data, size_t(length));
}

void web_push_ts(int stream, const uint8_t* data, int length)
{
    if (http_stream* s = streams_for(stream); s && length >= 0)
        s->push_ts(stream, data, size_t(length));
}

void web_push_flv(int stream, const uint8_t* data, int length, int flag)
{
    if (http_stream* s = streams_for(stream); s && length >= 0)
        s->push_flv(stream, data, size_t(length), flag);
}

void web_push_fmp4(int stream, const uint8_t* data, int length, fmp4_unit_kind kind)
{
    if (http_stream* s = streams_for(stream); s && length >= 0)
        s->push_fmp4(stream, data, size_t(length), kind);
}

void web_push_private(int stream, const uint8_t* data, int length)
{
    if (http_stream* s = streams_for(stream); s && length >= 0)
        s->push_private(stream, data, size_t(length));
}

void web_push_hls_segment(int stream, const orla::shared_buffer& segment)
{
    if (http_stream* s = streams_for(stream))
        s->push_hls_segment(stream, segment);
}
