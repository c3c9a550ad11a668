// The SIP signalling of one GB28181 device: registers with the platform and keeps
// the registration fresh, sends Keepalive notifications, answers Catalog and
// DeviceInfo queries, OPTIONS, INFO and NOTIFY, and accepts the platform's calls,
// handing each accepted call to its handler (the agent's media room). Requests
// are accepted only from the configured server's address.
#pragma once

#include "gbagent/sip_session.h"
#include "gbagent/sip_ua.h"
#include "gbagent/sync_map.h"

#include <atomic>
#include <ctime>
#include <string>
#include <thread>

class tiny_sip_handler {
public:
    virtual void on_call(sip_session& record) = 0;
    virtual void on_callclose(sip_session& record) = 0;
    virtual void on_message(std::string from, std::string body) = 0;

protected:
    ~tiny_sip_handler() = default;
};

class tiny_sip {
public:
    tiny_sip();
    ~tiny_sip();
    tiny_sip(const tiny_sip&) = delete;
    tiny_sip& operator=(const tiny_sip&) = delete;

    void set_sip_handler(tiny_sip_handler* handler) { handler_ = handler; }
    // 0 when the first REGISTER left and the event thread runs, else -1.
    int logon(const char* server_addr, const char* server_port, const char* server_id, const char* device_id,
              const char* password);
    // Unregisters and stops the event thread; -1 when never logged on.
    int logout();
    int registertime(int seconds) { return register_interval_ = seconds; }
    int heartbeattime(int seconds) { return keepalive_interval_ = seconds; }
    // 1 while the last registration is younger than twice the refresh interval.
    int getstate();
    int sendmsg(std::string to, std::string content_type, std::string body);
    int keepalive();
    std::string get_sdp(sip_session& record);
    // The event loop of the event thread.
    void do_event();
    // Handles one event of the user agent (the event loop's step; tests drive it).
    void handle_event(sip_event& event);
    // Stops and joins the event thread, sending nothing.
    void stop_events();

    sip_ua& ua() { return ua_; }
    int registration_id() const { return registration_id_; }

private:
    void on_call_invite(sip_event& event);
    void on_call_closed(sip_event& event);
    void on_call_message(sip_event& event);
    void on_message_new(sip_event& event);
    void on_subscription(sip_event& event);
    void on_registration_failure(sip_event& event);
    void answer_query(sip_event& event, const std::string& body);
    // False (and the request refused) when it did not come from the server.
    bool from_server(sip_event& event);

    sip_ua ua_;
    tiny_sip_handler* handler_ = nullptr;
    int registration_id_ = 0;
    std::atomic<long> last_registration_{0};
    std::string server_addr_, server_port_, server_id_, device_id_ = "xx", password_;
    uint32_t server_ip_ = 0;
    std::thread event_thread_;
    sync_map<std::string, sip_session> calls_;
    std::atomic<int> sn_{1};
    std::atomic<int> register_interval_{10};
    std::atomic<int> keepalive_interval_{10};
    std::atomic<bool> running_{false};
    // Loop state of the event thread.
    long last_refresh_ = 0;
    long last_keepalive_ = 0;
    bool registered_ = false;
    bool credentials_sent_ = false;
};

// The event thread's body: runs do_event on the given tiny_sip.
int loop_thread(void* sip);
