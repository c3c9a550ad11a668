// The SIP user agent under each GB28181 agent: UDP transport, oSIP2's transaction
// machines, one registration with digest authentication, out-of-dialog MESSAGE,
// answers to incoming requests (INVITE with 1xx/2xx, the 2xx repeated until its
// ACK, for 64*T1 at most, then reported as an event), dialogs for BYE, CANCEL and in-dialog requests, and an event queue that
// the agent's event thread waits on. It runs one stack thread of its own.
#pragma once

#include <sys/time.h>

#include <ctime>

#include <osip2/osip.h>

#include "gbagent/sip_digest.h"
#include "netutil/simple_udp.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

enum sip_event_type : int {
    sip_registration_success = 0,
    sip_registration_failure = 1,
    sip_call_invite = 2,
    sip_call_ack = 12,
    sip_call_no_ack = 13,        // a call's 200 was repeated for 64*T1 without an ACK
    sip_call_message_new = 14,   // request inside a call's dialog (INFO, UPDATE, MESSAGE, ...)
    sip_call_closed = 21,        // BYE of a call's dialog
    sip_message_new = 23,        // request outside any dialog
    sip_message_answered = 25,
    sip_message_requestfailure = 26,
    sip_in_subscription_new = 38,
};

// One event of the user agent. The messages are the event's own copies.
struct sip_event {
    sip_event() = default;
    ~sip_event();
    sip_event(const sip_event&) = delete;
    sip_event& operator=(const sip_event&) = delete;

    int type = 0;
    int tid = 0;                        // the server transaction to answer
    int did = 0;                        // the call's dialog
    int rid = 0;                        // the registration
    osip_message_t* request = nullptr;
    osip_message_t* response = nullptr;
    uint32_t source = 0;                // address the request came from, host order
    int source_port = 0;                // and its port
    std::string call_id;                // of the request or the answered request
};

class sip_ua {
public:
    static constexpr size_t event_limit = 256;
    static constexpr size_t transaction_limit = 256;
    static constexpr size_t dialog_limit = 64;

    sip_ua();
    ~sip_ua();
    sip_ua(const sip_ua&) = delete;
    sip_ua& operator=(const sip_ua&) = delete;

    // The transaction layer: 0, or -1 when oSIP2 cannot start.
    int init();
    // Binds UDP on any address and port (0: the system chooses) and starts the
    // stack thread. 0, or -1.
    int listen(int port);
    void set_user_agent(const std::string& text) { user_agent_ = text; }
    // Requests are taken only from this address and port (host order): any other
    // sender's request is refused with 403 (an ACK is ignored) and makes no event.
    // Before the first call every sender is taken.
    void accept_requests_from(uint32_t address, int port);
    int local_port() const { return local_port_; }
    // The local IPv4 address that packets toward `toward` (host order; 0: any
    // outside address) leave from, "127.0.0.1" when there is no route.
    static std::string guess_local_ip(uint32_t toward = 0);

    // Registration (one per user agent). The REGISTER goes to proxy with From and
    // To `from`; returns the registration id (1) or -1 when the URIs are unusable.
    int register_build_initial(const std::string& from, const std::string& proxy, int expires);
    // Sends the next REGISTER of the registration (a rising CSeq, the same
    // Call-ID; expires < 0 keeps the last value) with credentials when a challenge
    // is known. An un-REGISTER (expires 0) is waited for by wait_answers; when it
    // is challenged (401/407) with a nonce it did not answer, it is sent again
    // once, answering that challenge with the credentials given by
    // add_authentication_info, and wait_answers waits for that one too. 0, or -1
    // when it cannot be sent. One REGISTER is open at a time: an un-REGISTER first
    // waits up to register_answer_wait_ms for the answer to a REGISTER still open,
    // and a new REGISTER ends the repeats of one still open, so that no repeat of an
    // earlier one reaches the platform after it (a repeated refresh that came after
    // the un-REGISTER would register the device again).
    int register_send(int rid, int expires);
    static constexpr int register_answer_wait_ms = 500;
    void add_authentication_info(const std::string& user, const std::string& password);
    // Forgets the challenge: the next REGISTER goes without credentials and gets
    // a new one.
    void register_forget_challenge();
    // Whether the last 401/407 carried the nonce that the refused REGISTER had
    // already answered: the platform refuses those credentials.
    bool register_challenge_repeated();
    // The Contact URI that the last REGISTER carried (empty before the first).
    std::string registration_contact();

    // Ends an answered call from our side: sends BYE in its dialog to where the
    // INVITE came from and forgets the dialog. 0, or -1 when the dialog is unknown
    // or the BYE cannot be sent.
    int call_terminate(int did);
    // The dialog that the 2xx to INVITE transaction tid created, 0 when none.
    int dialog_of_transaction(int tid);
    // Waits up to timeout_ms until every BYE and un-REGISTER of ours has its final
    // answer or has timed out; false when some are still open.
    bool wait_answers(int timeout_ms);

    // One out-of-dialog MESSAGE; its Call-ID goes to call_id_out. 0, or -1 when
    // it cannot be built or sent.
    int message_send(const std::string& to, const std::string& from, const std::string& content_type,
                     const std::string& body, std::string* call_id_out = nullptr);
    // Answers a request's server transaction; 2xx to an INVITE creates the call's
    // dialog and carries a Contact. 0, or -1 when the transaction is unknown or
    // has its final answer already.
    int answer(int tid, int status, const std::string& content_type = std::string(),
               const std::string& body = std::string(), const std::string& allow = std::string());
    // Whether the transaction still waits for its final answer.
    bool can_answer(int tid);

    // The next event, waiting up to timeout_ms; null when none came.
    std::unique_ptr<sip_event> wait_event(int timeout_ms);
    // Ends a wait_event under way at once.
    void wake();

    // The transport's input, one datagram from address:port (host order). The
    // stack thread calls it; tests feed it directly.
    void receive(const char* data, size_t length, uint32_t address, int port);
    // Runs the transaction machines, timers and repeats once.
    void step();

    // Called by the oSIP2 callbacks.
    int transport_send(osip_transaction_t* tr, osip_message_t* message, const char* host, int port);
    void on_client_response(osip_transaction_t* tr, osip_message_t* response);
    void on_client_failure(osip_transaction_t* tr);
    void on_killed(osip_transaction_t* tr);

private:
    struct server_record {
        osip_transaction_t* tr = nullptr;
        uint32_t source = 0;
        int source_port = 0;
        std::string to_tag;
        bool final_sent = false;
        std::chrono::steady_clock::time_point born;
    };
    // A call's dialog, known by its Call-ID and the two tags.
    struct dialog_record {
        std::string call_id;
        std::string from_tag;          // the platform's
        std::string to_tag;            // ours
        std::string cseq;              // number of the INVITE that made it
        std::string ok_text;           // its 2xx, repeated until the ACK
        uint32_t ok_address = 0;
        int ok_port = 0;
        bool acked = false;
        int repeat_ms = 500;
        std::chrono::steady_clock::time_point next_repeat;
        std::chrono::steady_clock::time_point repeat_end;
        // What a BYE of ours needs: the INVITE's transaction and Contact, both
        // ends with their tags, and the platform's Record-Route set.
        int invite_tid = 0;
        std::string remote_target;
        std::string local_party;       // the INVITE's To, with our tag
        std::string remote_party;      // the INVITE's From, with its tag
        std::vector<std::string> routes;
        int local_cseq = 0;
    };
    struct registration {
        int rid = 0;
        std::string from, proxy, call_id, from_tag, contact;
        int cseq = 0;
        int expires = 300;
        bool have_challenge = false;
        digest_challenge challenge;
        unsigned nc = 0;
        std::string answered_nonce;    // the nonce the last REGISTER answered; empty: none
        bool challenge_repeated = false;
        bool unregister_answered = false;  // the un-REGISTER was sent again for a challenge
        bool unregister_due = false;       // and is to be sent again now
        osip_transaction_t* open = nullptr;  // the REGISTER without its final answer yet
    };

    void stack_loop();
    void run_machines();
    // register_send with lock_ held.
    int register_send_locked(int expires);
    void push_event(std::unique_ptr<sip_event> event);
    void handle_request(osip_event_t* evt, uint32_t address, int port);
    void handle_ack(osip_message_t* ack);
    void handle_cancel(osip_transaction_t* tr, int tid);
    int find_dialog(osip_message_t* request);
    bool repeat_ok_for(osip_message_t* invite);
    int send_text(const std::string& text, uint32_t address, int port);
    // Starts a client transaction for the request text; its id goes to tid_out.
    int send_request(const std::string& text, const std::string& destination_host, int destination_port,
                     int* tid_out = nullptr, osip_transaction_t** tr_out = nullptr);
    // The open REGISTER has its final answer, has failed or is gone.
    void register_closed(osip_transaction_t* tr);
    void answer_done(osip_transaction_t* tr);
    // False (and the request refused) when it did not come from the accepted sender.
    bool from_accepted(osip_message_t* request, int tid, uint32_t address, int port);
    std::string random_token();
    // Request line and the headers every request of ours carries.
    std::string request_head(const std::string& method, const std::string& uri, const std::string& local,
                             const std::string& from, const std::string& from_tag, const std::string& to,
                             const std::string& call_id, int cseq);
    std::string local_address_toward(const std::string& host);
    int answer_locked(int tid, int status, const std::string& content_type, const std::string& body,
                      const std::string& allow);
    void reap_transactions();

    std::mutex lock_;  // the oSIP2 state and everything below
    osip_t* osip_ = nullptr;
    std::map<int, server_record> servers_;   // by transaction id
    std::map<int, dialog_record> dialogs_;   // by dialog id
    std::vector<osip_transaction_t*> killed_;
    registration reg_;
    std::string auth_user_, auth_password_;
    int next_dialog_ = 1;
    std::vector<int> awaited_;             // client transactions of our BYEs and un-REGISTER
    std::condition_variable answered_;     // waits on lock_
    bool filter_sources_ = false;
    uint32_t accepted_address_ = 0;
    int accepted_port_ = 0;
    std::mt19937 random_;

    std::string user_agent_;
    simple_udp socket_;
    int local_port_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;

    std::mutex queue_lock_;
    std::condition_variable queue_ready_;
    bool woken_ = false;
    std::deque<std::unique_ptr<sip_event>> events_;
    unsigned long events_dropped_ = 0;
};

// Reading helpers for messages of the user agent's events.
std::string sip_uri_user(osip_uri_t* uri);
std::string sip_method(osip_message_t* message);
// The first body as text, false when there is none.
bool sip_body(osip_message_t* message, std::string& out);
