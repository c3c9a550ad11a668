// The SIP signalling of one GB28181 device: registers with the platform and keeps
// the registration fresh, sends Keepalive notifications, answers Catalog and
// DeviceInfo queries, OPTIONS, INFO and NOTIFY, and accepts the platform's calls,
// handing each accepted call to its handler (the agent's media room). Requests
// are accepted only from the configured server's address and port.
//
// Registration: one REGISTER is open at a time. A success is refreshed before the
// time the platform granted runs out; a failure (no answer, an answer that cannot
// be read, a server error) is retried after a back-off that doubles up to 5
// minutes. A refusal (403, 404, or a 401/407 that repeats the nonce the refused
// REGISTER answered) means the platform no longer takes our credentials: the
// agent forgets the challenge and starts again with a REGISTER without
// credentials (at once after the first refusal since a success, then after the
// back-off), answering the platform's new challenge. A Keepalive refused with 403
// or 404 means the platform does not know us: the agent registers again at once.
// hbt_max_count Keepalives in a row without an answer mean the platform lost us,
// and the agent registers again. The state reads registered only between a
// success and the end of its grant, and not after such a Keepalive refusal.
#pragma once

#include "gbagent/sip_session.h"
#include "gbagent/sip_ua.h"
#include "gbagent/sync_map.h"

#include <atomic>
#include <deque>
#include <functional>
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
    // The UDP port that the agent binds at logon and names in its Via and
    // Contact headers; 0 (the default) lets the system choose. When the port is
    // not free within port_bind_attempts tries, 50 ms apart, the system chooses.
    // -1 for a port out of range or once the agent listens.
    int set_local_port(int port);
    static constexpr int port_bind_attempts = 20;
    // 0 when the first REGISTER left and the event thread runs, else -1.
    int logon(const char* server_addr, const char* server_port, const char* server_id, const char* device_id,
              const char* password);
    // Stops the event thread, ends the open calls with BYE and unregisters (an
    // un-REGISTER challenged with a new nonce is sent once more, answering it),
    // waiting up to logout_answer_wait_ms in all for the platform's answers; -1
    // when never logged on. A second logout sends nothing.
    int logout();
    static constexpr int logout_answer_wait_ms = 1000;
    // Keepalives in a row left without an answer before the agent registers again.
    int hbt_max_count(int count) { return hbt_max_count_ = count > 0 ? count : 1; }
    int registertime(int seconds) { return register_interval_ = seconds; }
    int heartbeattime(int seconds) { return keepalive_interval_ = seconds; }
    // 1 between a successful registration and the end of the time it was granted.
    int getstate();
    // An out-of-dialog MESSAGE; its Call-ID goes to call_id when given.
    int sendmsg(std::string to, std::string content_type, std::string body, std::string* call_id = nullptr);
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
    void on_call_no_ack(sip_event& event);
    // Whether calls for this Request-URI user are taken: the device's own id,
    // which is also the one channel its Catalog lists.
    bool has_id(const std::string& id) const;
    void on_call_message(sip_event& event);
    void on_message_new(sip_event& event);
    void on_subscription(sip_event& event);
    void on_registration_success(sip_event& event);
    void on_registration_failure(sip_event& event);
    // Sends the next REGISTER of the registration; a failure to send counts as a
    // failed registration.
    void send_register(long now);
    // No registration now: the next attempt waits out the back-off.
    void registration_failed(long now, const char* why);
    // The platform refused our credentials: start again without them.
    void registration_refused(long now, const std::string& why);
    // A Keepalive refused with 403/404: not registered; register again at once.
    void keepalive_refused(long now, int status);
    // Ends every call in the call map with BYE and closes its media session.
    void end_calls();
    // The same for the calls that `ending` picks; `why` follows the logged BYE.
    void end_calls_where(const std::function<bool(const sip_session&)>& ending, const char* why);
    void answer_query(sip_event& event, const std::string& body);
    // Binds the user agent's port, once; false when no port can be bound.
    bool open_transport();

    sip_ua ua_;
    tiny_sip_handler* handler_ = nullptr;
    int registration_id_ = 0;
    std::atomic<long> last_registration_{0};
    std::atomic<bool> registered_{false};
    std::atomic<long> registered_until_{0};
    std::atomic<int> hbt_max_count_{3};
    std::string server_addr_, server_port_, server_id_, device_id_ = "xx", password_;
    uint32_t server_ip_ = 0;
    std::thread event_thread_;
    sync_map<std::string, sip_session> calls_;
    std::atomic<int> sn_{1};
    std::atomic<int> local_port_wanted_{0};
    std::atomic<int> register_interval_{10};
    std::atomic<int> keepalive_interval_{10};
    std::atomic<bool> running_{false};
    // Loop state of the event thread.
    long last_keepalive_ = 0;
    int challenges_answered_ = 0;      // in this round of REGISTERs
    bool refused_since_success_ = false;
    std::deque<std::string> keepalive_call_ids_;  // of the Keepalives still open, newest last
    std::atomic<bool> logged_out_{false};
    bool register_open_ = false;       // a REGISTER waits for its final answer
    long register_sent_at_ = 0;
    long requested_ = 0;               // the expires that REGISTER asked for
    long next_register_ = 0;
    long retry_delay_ = 0;             // 0: the last attempt did not fail
    int missed_keepalives_ = 0;
};

// The event thread's body: runs do_event on the given tiny_sip.
int loop_thread(void* sip);
