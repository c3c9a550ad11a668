/*
 * Runs a SIP endpoint on one UDP socket over oSIP2's transaction machines. Its thread receives
 * datagrams, drives machines and timers, and queues what happened as sip_event objects for
 * wait_event; the owner answers a request by its transaction id. A 2xx to an INVITE creates a
 * dialog record, whose answer is repeated here until the ACK comes. Outgoing requests are built as
 * text, parsed back and given to a client transaction. lock_ guards the stack, dialogs and
 * registration, and queue_lock_ the event queue; where both are held, lock_ is taken first. init
 * comes before listen.
 */
#include "gbagent/sip_ua.h"

#include "gbagent/agent_log.h"
#include "netutil/ipv4_text.h"

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int unanswered_limit_s = 32;  // 64 x T1: a request nobody answers is forgotten
// How long a 2xx to an INVITE is repeated while its ACK is missing.
constexpr int ok_repeat_limit_ms = 32000;

// The machines hand their callbacks only a transaction. Its config is the osip_t, whose
// application context init() set to the sip_ua.
sip_ua* owner_of(osip_transaction_t* tr)
{
    return static_cast<sip_ua*>(osip_get_application_context(static_cast<osip_t*>(tr->config)));
}

// This callback and the ones below run inside run_machines, with lock_ already held. What they
// call must not take lock_ again.
int cb_send(osip_transaction_t* tr, osip_message_t* message, char* host, int port, int)
{
    return owner_of(tr)->transport_send(tr, message, host, port);
}

void cb_response(int, osip_transaction_t* tr, osip_message_t* response)
{
    owner_of(tr)->on_client_response(tr, response);
}

void cb_timeout(int, osip_transaction_t* tr, osip_message_t*)
{
    owner_of(tr)->on_client_failure(tr);
}

// Only a failed request of ours is reported to the owner. A failed send of an answer passes
// without an event.
void cb_transport_error(int type, osip_transaction_t* tr, int)
{
    if (type == OSIP_NICT_TRANSPORT_ERROR)
        owner_of(tr)->on_client_failure(tr);
}

void cb_kill(int, osip_transaction_t* tr)
{
    owner_of(tr)->on_killed(tr);
}

void silent_trace(const char*, int, osip_trace_level_t, const char*, va_list) {}

std::string text_of(const char* text)
{
    return text ? text : "";
}

// Empty for a missing tag and for one without a value. Callers read an empty To tag as a request
// outside any dialog.
std::string tag_of(osip_list_t* params)
{
    osip_generic_param_t* tag = nullptr;
    if (osip_generic_param_get_byname(params, const_cast<char*>("tag"), &tag) == 0 && tag && tag->gvalue)
        return tag->gvalue;
    return std::string();
}

// The text is oSIP2's own allocation: it is copied and then released with osip_free.
std::string call_id_of(osip_message_t* m)
{
    char* text = nullptr;
    if (!m->call_id || osip_call_id_to_str(m->call_id, &text) != 0 || !text)
        return std::string();
    std::string id(text);
    osip_free(text);
    return id;
}

// The branch of the topmost Via, which handle_cancel compares to pair a CANCEL with its INVITE.
std::string branch_of(osip_message_t* m)
{
    osip_via_t* via = nullptr;
    osip_generic_param_t* branch = nullptr;
    if (osip_message_get_via(m, 0, &via) < 0 || !via)
        return std::string();
    if (osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch) != 0 || !branch || !branch->gvalue)
        return std::string();
    return branch->gvalue;
}

// The headers every transaction and answer needs; a message without them is dropped.
bool well_formed(osip_message_t* m)
{
    // Later code reads these fields without checking them again, so a check removed here becomes a
    // null pointer there. send_request puts our own messages through the same test.
    if (!m || !m->call_id || !m->from || !m->to || !m->cseq || !m->cseq->method || !m->cseq->number)
        return false;
    osip_via_t* via = nullptr;
    if (osip_message_get_via(m, 0, &via) < 0 || !via || !via->host || !via->protocol)
        return false;
    if (MSG_IS_REQUEST(m))
        return m->sip_method && m->req_uri && m->req_uri->host && std::strcmp(m->sip_method, m->cseq->method) == 0;
    return m->status_code >= 100 && m->status_code <= 699;
}

// Host and port of a SIP URI text; false when it does not parse.
bool uri_destination(const std::string& text, std::string& host, int& port, std::string* user = nullptr)
{
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0)
        return false;
    bool ok = osip_uri_parse(uri, text.c_str()) == 0 && uri->host && uri->host[0];
    if (ok) {
        host = uri->host;
        port = uri->port && uri->port[0] ? std::atoi(uri->port) : 5060;
        ok = port > 0 && port < 65536;
        if (user)
            *user = text_of(uri->username);
    }
    osip_uri_free(uri);
    return ok;
}

// A header of a received message as text again; empty when it does not print or
// would carry a line break into ours.
// (To and Record-Route headers are From headers to oSIP2.)
std::string header_text(osip_from_t* header)
{
    char* text = nullptr;
    if (!header || osip_from_to_str(header, &text) != 0 || !text)
        return std::string();
    std::string out(text);
    osip_free(text);
    return out.find_first_of("\r\n") == std::string::npos ? out : std::string();
}

// Where in-dialog requests to the sender of a request go: its Contact URI, else
// its From URI.
std::string uri_text_of_contact(osip_message_t* request)
{
    osip_contact_t* contact = nullptr;
    osip_uri_t* uri = nullptr;
    if (osip_message_get_contact(request, 0, &contact) >= 0 && contact && contact->url)
        uri = contact->url;
    else if (request->from)
        uri = request->from->url;
    char* text = nullptr;
    if (!uri || osip_uri_to_str(uri, &text) != 0 || !text)
        return std::string();
    std::string out(text);
    osip_free(text);
    // The text becomes the target in a BYE's request line, where a space or line break would split
    // it. Empty makes call_terminate give up on the BYE.
    return out.find_first_of("\r\n <>\"") == std::string::npos ? out : std::string();
}

// Texts of our own placed in a header: no line breaks or separators of outside
// origin may reach the message.
bool header_safe(const std::string& text)
{
    // An empty text fails too, so a missing URI or content type stops the request before anything
    // is built.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"')
            return false;
    return !text.empty();
}

} // namespace

// The event owns the messages cloned into it. They stay readable only as long as the event lives.
sip_event::~sip_event()
{
    if (request)
        osip_message_free(request);
    if (response)
        osip_message_free(response);
}

std::string sip_uri_user(osip_uri_t* uri)
{
    return uri && uri->username ? uri->username : "";
}

std::string sip_method(osip_message_t* message)
{
    return message && message->sip_method ? message->sip_method : "";
}

// Copied by length, so a zero byte does not cut the body short. Only the first body is read, and
// out keeps its old content when the result is false.
bool sip_body(osip_message_t* message, std::string& out)
{
    osip_body_t* body = nullptr;
    if (!message || osip_message_get_body(message, 0, &body) < 0 || !body || !body->body)
        return false;
    out.assign(body->body, body->length);
    return true;
}

sip_ua::sip_ua() : random_(std::random_device{}()) {}

sip_ua::~sip_ua()
{
    running_ = false;
    // Joined before lock_ is taken: the thread needs that lock to finish its last round, and the
    // join would otherwise wait for ever.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    dialogs_.clear();
    servers_.clear();
    if (!osip_)
        return;
    for (osip_list_t* list : {&osip_->osip_ict_transactions, &osip_->osip_ist_transactions,
                              &osip_->osip_nict_transactions, &osip_->osip_nist_transactions}) {
        // Freeing a transaction also takes it off its list, so element 0 is another one on the
        // next round. The lists are emptied before osip_release ends the stack they belong to.
        while (!osip_list_eol(list, 0))
            osip_transaction_free(static_cast<osip_transaction_t*>(osip_list_get(list, 0)));
    }
    osip_release(osip_);
    osip_ = nullptr;
}

// A second call finds the stack in place and returns 0 without setting it up again.
int sip_ua::init()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (osip_)
        return 0;
    if (osip_init(&osip_) != 0) {
        osip_ = nullptr;
        return -1;
    }
    // oSIP2's own trace would print every malformed datagram from outside.
    osip_trace_initialize_func(OSIP_FATAL, silent_trace);
    for (int level = OSIP_FATAL; level < END_TRACE_LEVEL; ++level)
        osip_trace_disable_level(static_cast<osip_trace_level_t>(level));
    osip_set_application_context(osip_, this);
    osip_set_cb_send_message(osip_, cb_send);
    // These are final answers to requests other than INVITE, the only kind this endpoint sends. No
    // callback is set for 1xx, so a provisional answer makes no event.
    for (int type : {OSIP_NICT_STATUS_2XX_RECEIVED, OSIP_NICT_STATUS_3XX_RECEIVED, OSIP_NICT_STATUS_4XX_RECEIVED,
                     OSIP_NICT_STATUS_5XX_RECEIVED, OSIP_NICT_STATUS_6XX_RECEIVED})
        osip_set_message_callback(osip_, type, cb_response);
    osip_set_message_callback(osip_, OSIP_NICT_STATUS_TIMEOUT, cb_timeout);
    // Needed for each of the four kinds: on_killed is how run_machines learns which finished
    // transactions it has to free.
    for (int type : {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION, OSIP_NICT_KILL_TRANSACTION,
                     OSIP_NIST_KILL_TRANSACTION})
        osip_set_kill_transaction_callback(osip_, type, cb_kill);
    for (int type : {OSIP_ICT_TRANSPORT_ERROR, OSIP_IST_TRANSPORT_ERROR, OSIP_NICT_TRANSPORT_ERROR,
                     OSIP_NIST_TRANSPORT_ERROR})
        osip_set_transport_error_callback(osip_, type, cb_transport_error);
    return 0;
}

int sip_ua::listen(int port)
{
    if (!osip_ || running_)
        return -1;
    if (!socket_.bind(nullptr, port))
        return -1;
    // Set before the thread starts, since answers and requests name this port in their Via and
    // Contact.
    local_port_ = port;
    running_ = true;
    thread_ = std::thread(&sip_ua::stack_loop, this);
    return 0;
}

// Connecting a UDP socket sends nothing; it makes the kernel choose a route, and getsockname then
// tells the source address of that route. Both toward and the address found are in host order. Any
// failure gives 127.0.0.1.
std::string sip_ua::guess_local_ip(uint32_t toward)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return "127.0.0.1";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5060);
    // Without a peer, any address outside the local nets finds the default route.
    to.sin_addr.s_addr = htonl(toward ? toward : ip_string_to_uint("217.12.3.11"));
    std::string found = "127.0.0.1";
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.sin_addr.s_addr != 0)
        found = uint_to_ip_string(ntohl(local.sin_addr.s_addr));
    ::close(s);
    return found;
}

// A host that does not resolve falls back to the address of the default route.
std::string sip_ua::local_address_toward(const std::string& host)
{
    in_addr address{};
    if (!resolve_ipv4(host.c_str(), address))
        return guess_local_ip();
    return guess_local_ip(ntohl(address.s_addr));
}

// Digits only, so the token fits a tag, a branch or a Call-ID without quoting. The generator is
// shared between threads; callers hold lock_.
std::string sip_ua::random_token()
{
    return std::to_string(random_() & 0x7FFFFFFF) + std::to_string(random_() & 0xFFFF);
}

void sip_ua::stack_loop()
{
    std::vector<char> buffer(65536);
    while (running_) {
        pollfd waiting{socket_.sock, POLLIN, 0};
        // The 50 ms bound how late a timer or a cleared running_ is noticed when no datagram
        // comes. lock_ is not held while waiting, so other threads can send meanwhile.
        if (::poll(&waiting, 1, 50) == 1 && (waiting.revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            ssize_t n = ::recvfrom(socket_.sock, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                   &size);
            if (n > 0)
                receive(buffer.data(), static_cast<size_t>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        }
        step();
    }
}

// Call with lock_ held. Finished transactions are freed here, so a transaction pointer or a
// servers_ entry held across this call may be dead afterwards; look it up again by its id.
void sip_ua::run_machines()
{
    if (!osip_)
        return;
    osip_ict_execute(osip_);
    osip_ist_execute(osip_);
    osip_nict_execute(osip_);
    osip_nist_execute(osip_);
    osip_timers_ict_execute(osip_);
    osip_timers_ist_execute(osip_);
    osip_timers_nict_execute(osip_);
    osip_timers_nist_execute(osip_);
    // on_killed only collects, because a transaction must not be freed while the machines still
    // work on it. The swap empties killed_ first, so a nested run, such as the one
    // register_send_locked causes below, does not free the same ones twice.
    std::vector<osip_transaction_t*> gone;
    gone.swap(killed_);
    for (osip_transaction_t* tr : gone) {
        servers_.erase(tr->transactionid);
        osip_transaction_free(tr);
    }
    // Sent once the machines have run: not from inside their callbacks.
    if (reg_.unregister_due) {
        // Cleared before sending: register_send_locked ends in run_machines again, which would
        // otherwise find the flag still set and send without end.
        reg_.unregister_due = false;
        register_send_locked(0);
        // wait_answers also waits for unregister_due to clear. It looks again only once lock_ is
        // free, and by then a REGISTER that went out is in awaited_.
        answered_.notify_all();
    }
}

void sip_ua::step()
{
    std::lock_guard<std::mutex> guard(lock_);
    run_machines();
    reap_transactions();
    const auto now = clock_type::now();
    for (auto& item : dialogs_) {
        dialog_record& d = item.second;
        // Acknowledged calls, and those whose answer could not be printed, have nothing to repeat.
        if (d.acked || d.ok_text.empty() || now < d.next_repeat)
            continue;
        if (now > d.repeat_end) {
            // No ACK came: the repeats stop and the call's owner ends it.
            d.acked = true;
            // The record stays in dialogs_, so the owner can still end the call with a BYE through
            // call_terminate.
            auto event = std::make_unique<sip_event>();
            event->type = sip_call_no_ack;
            event->did = item.first;
            event->call_id = d.call_id;
            push_event(std::move(event));
            continue;
        }
        send_text(d.ok_text, d.ok_address, d.ok_port);
        // The gap doubles up to four seconds: after 1000 ms come 2000, 4000 and then 4000 again.
        d.repeat_ms = std::min(d.repeat_ms * 2, 4000);
        d.next_repeat = now + std::chrono::milliseconds(d.repeat_ms);
    }
}

// An unanswered request would count against transaction_limit for good, so its transaction is
// freed here, and a later answer() with its tid returns -1. Once a final answer is sent, the
// transaction is left to oSIP2, which reports its end through on_killed.
void sip_ua::reap_transactions()
{
    const auto limit = clock_type::now() - std::chrono::seconds(unanswered_limit_s);
    for (auto it = servers_.begin(); it != servers_.end();) {
        if (!it->second.final_sent && it->second.born < limit) {
            osip_transaction_free(it->second.tr);
            it = servers_.erase(it);
        } else {
            ++it;
        }
    }
}

void sip_ua::push_event(std::unique_ptr<sip_event> event)
{
    {
        std::lock_guard<std::mutex> guard(queue_lock_);
        // When the queue is full the new event is dropped and counted, and the older ones stay. A
        // request lost this way gets no answer from the owner, and reap_transactions removes it
        // later.
        if (events_.size() >= event_limit) {
            ++events_dropped_;
            return;
        }
        events_.push_back(std::move(event));
    }
    queue_ready_.notify_one();
}

void sip_ua::wake()
{
    {
        std::lock_guard<std::mutex> guard(queue_lock_);
        // The flag stays set until a wait takes it, so a wake that comes before wait_event is
        // called is not lost.
        woken_ = true;
    }
    queue_ready_.notify_all();
}

// Null means the time ran out or wake() was called with nothing queued. Only queue_lock_ is taken,
// so waiting here does not hold up the stack.
std::unique_ptr<sip_event> sip_ua::wait_event(int timeout_ms)
{
    std::unique_lock<std::mutex> guard(queue_lock_);
    queue_ready_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                          [this] { return !events_.empty() || woken_; });
    woken_ = false;
    if (events_.empty())
        return nullptr;
    std::unique_ptr<sip_event> event = std::move(events_.front());
    events_.pop_front();
    return event;
}

int sip_ua::send_text(const std::string& text, uint32_t address, int port)
{
    if (socket_.sock <= 0)
        return -1;
    return socket_.send(text.data(), static_cast<int>(text.size()), address, port) ? 0 : -1;
}

int sip_ua::transport_send(osip_transaction_t* tr, osip_message_t* message, const char* host, int port)
{
    in_addr address{};
    // The pointer is compared as well as the id, so only a transaction recorded in handle_request
    // counts as a server's. A client's message goes to the host oSIP2 passes in.
    auto server = servers_.find(tr->transactionid);
    if (server != servers_.end() && server->second.tr == tr) {
        // Answers go back where the request came from, never to an address that
        // a Via header names: nobody can aim our answers at a third party.
        address.s_addr = htonl(server->second.source);
        port = server->second.source_port;
    } else if (!host || !resolve_ipv4(host, address)) {
        return -1;
    }
    char* text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(message, &text, &length) != 0 || !text)
        return -1;
    int result = send_text(std::string(text, length), ntohl(address.s_addr), port > 0 ? port : 5060);
    osip_free(text);
    return result;
}

void sip_ua::on_client_response(osip_transaction_t* tr, osip_message_t* response)
{
    // Our REGISTERs are awaited only when they unregister.
    const bool unregister = std::find(awaited_.begin(), awaited_.end(), tr->transactionid) != awaited_.end() &&
                            tr->orig_request && MSG_IS_REGISTER(tr->orig_request);
    // Takes the id out of awaited_, which is why unregister had to be worked out before this call.
    answer_done(tr);
    register_closed(tr);
    if (!tr->orig_request || !response)
        return;
    auto event = std::make_unique<sip_event>();
    const bool ok = MSG_IS_STATUS_2XX(response);
    event->call_id = call_id_of(response);
    if (MSG_IS_REGISTER(tr->orig_request)) {
        event->type = ok ? sip_registration_success : sip_registration_failure;
        event->rid = reg_.rid;
        if (response->status_code == 401 || response->status_code == 407) {
            // A challenge counts as repeated when its nonce is the one our last REGISTER answered.
            // A first REGISTER without credentials answers none, so its 401 is not a repeat; if
            // the next REGISTER answers nonce A and A comes back, it is. The owner reads this
            // through register_challenge_repeated.
            reg_.have_challenge = parse_digest_challenge(response, reg_.challenge);
            reg_.nc = 0;
            reg_.challenge_repeated = reg_.have_challenge && !reg_.answered_nonce.empty() &&
                                      reg_.challenge.nonce == reg_.answered_nonce;
            // A platform that challenges our goodbye keeps the binding until it
            // expires unless the goodbye answers: once, with a nonce not yet answered.
            if (unregister && reg_.have_challenge && !reg_.challenge_repeated && !reg_.unregister_answered &&
                !auth_user_.empty()) {
                // Set when the answer is planned, so a second 401 cannot start a further round.
                // register_send clears it for the next goodbye.
                reg_.unregister_answered = true;
                reg_.unregister_due = true;
            }
        }
    } else {
        event->type = ok ? sip_message_answered : sip_message_requestfailure;
    }
    // The response belongs to the transaction, which may be freed before the owner reads the
    // event, so the event gets its own copy.
    osip_message_clone(response, &event->response);
    push_event(std::move(event));
}

// Reached when a request times out or cannot be sent. The event carries no response, which tells
// this apart from a refusal by the other side.
void sip_ua::on_client_failure(osip_transaction_t* tr)
{
    answer_done(tr);
    register_closed(tr);
    auto event = std::make_unique<sip_event>();
    if (tr->orig_request && MSG_IS_REGISTER(tr->orig_request)) {
        event->type = sip_registration_failure;
        event->rid = reg_.rid;
    } else {
        event->type = sip_message_requestfailure;
    }
    push_event(std::move(event));
}

void sip_ua::on_killed(osip_transaction_t* tr)
{
    // Repeated here for a transaction that ends without a reported answer or failure, so nobody
    // goes on waiting for it. Where the id was already taken out, both calls do nothing.
    answer_done(tr);
    register_closed(tr);
    killed_.push_back(tr);
}

void sip_ua::receive(const char* data, size_t length, uint32_t address, int port)
{
    if (!data || length == 0 || length > 65535)
        return;
    // Parsing needs none of the shared state, so it is done before lock_ is taken. Until a
    // transaction takes the event over, each early return has to free it.
    osip_event_t* evt = osip_parse(data, length);
    if (!evt)
        return;
    osip_message_t* m = evt->sip;
    if (!well_formed(m)) {
        osip_event_free(evt);
        return;
    }
    // Notes the sender's real address and port in the request's Via, which the answers copy.
    if (MSG_IS_REQUEST(m))
        osip_message_fix_last_via_header(m, uint_to_ip_string(address).c_str(), port);

    std::lock_guard<std::mutex> guard(lock_);
    if (!osip_) {
        osip_event_free(evt);
        return;
    }
    // On success the event belongs to the transaction; neither evt nor m may be touched after
    // this.
    if (osip_find_transaction_and_add_event(osip_, evt) == 0) {
        run_machines();  // a response, or a request's repeat that its transaction absorbs
        return;
    }
    // A response that matches no transaction answers nothing we still wait for.
    if (MSG_IS_RESPONSE(m)) {
        osip_event_free(evt);
        return;
    }
    // The ACK of a 2xx belongs to no transaction, so it arrives here. An ACK is never answered,
    // and one from a source that is not accepted is dropped without a 403.
    if (MSG_IS_ACK(m)) {
        if (!filter_sources_ || (address == accepted_address_ && port == accepted_port_))
            handle_ack(m);
        osip_event_free(evt);
        return;
    }
    handle_request(evt, address, port);
    run_machines();
}

// Reads the tags as a received request carries them: To is ours, From is the other side's. Both
// tags and the Call-ID have to match. 0 means no dialog.
int sip_ua::find_dialog(osip_message_t* request)
{
    const std::string to_tag = tag_of(&request->to->gen_params);
    if (to_tag.empty())
        return 0;
    const std::string call_id = call_id_of(request);
    const std::string from_tag = tag_of(&request->from->gen_params);
    for (auto& d : dialogs_)
        if (d.second.to_tag == to_tag && d.second.call_id == call_id && d.second.from_tag == from_tag)
            return d.first;
    return 0;
}

// Catches an INVITE that is sent again after its transaction has ended: same Call-ID, From tag and
// CSeq number, and no To tag yet. The stored 2xx is sent again unless the ACK has come; either way
// true keeps a second call from being created.
bool sip_ua::repeat_ok_for(osip_message_t* invite)
{
    if (!tag_of(&invite->to->gen_params).empty())
        return false;
    const std::string call_id = call_id_of(invite);
    const std::string from_tag = tag_of(&invite->from->gen_params);
    for (auto& item : dialogs_) {
        dialog_record& d = item.second;
        if (d.call_id == call_id && d.from_tag == from_tag && d.cseq == invite->cseq->number) {
            if (!d.acked)
                send_text(d.ok_text, d.ok_address, d.ok_port);
            return true;
        }
    }
    return false;
}

void sip_ua::handle_ack(osip_message_t* ack)
{
    const int did = find_dialog(ack);
    if (!did)
        return;
    dialog_record& d = dialogs_[did];
    // Each repeated 2xx may draw another ACK, but the owner gets one event. An ACK that comes
    // after step() gave up finds the mark set and is ignored too.
    if (d.acked)
        return;
    d.acked = true;
    auto event = std::make_unique<sip_event>();
    event->type = sip_call_ack;
    event->did = did;
    osip_message_clone(ack, &event->request);
    push_event(std::move(event));
}

void sip_ua::handle_request(osip_event_t* evt, uint32_t address, int port)
{
    osip_message_t* m = evt->sip;
    // Answered transactions only wait out their repeats; the ones still waiting
    // for an answer are what a flood of requests would pile up.
    size_t waiting = 0;
    for (auto& s : servers_)
        waiting += s.second.final_sent ? 0 : 1;
    // Over either limit the request is dropped without an answer. The second limit also counts
    // answered transactions, which stay in servers_ until oSIP2 ends them.
    if (waiting >= transaction_limit || servers_.size() >= 16 * transaction_limit ||
        (MSG_IS_INVITE(m) && repeat_ok_for(m))) {
        osip_event_free(evt);
        return;
    }
    const int did = find_dialog(m);
    osip_transaction_t* tr = osip_create_transaction(osip_, evt);
    // The event is still ours when no transaction was made; after osip_transaction_add_event it is
    // not.
    if (!tr) {
        osip_event_free(evt);
        return;
    }
    osip_transaction_add_event(tr, evt);
    server_record record;
    record.tr = tr;
    record.source = address;
    record.source_port = port;
    record.to_tag = random_token();
    record.born = clock_type::now();
    // Copied out, because tr may be gone after run_machines. The record is stored before that call
    // so that transport_send finds the source address.
    const int tid = tr->transactionid;
    servers_[tid] = record;
    run_machines();  // the transaction takes the request in

    if (servers_.find(tid) == servers_.end() || !tr->orig_request)
        return;
    osip_message_t* request = tr->orig_request;
    // Checked only now, so that a 403 goes out through the transaction, which also absorbs the
    // repeats of the refused request.
    if (!from_accepted(request, tid, address, port))
        return;
    if (MSG_IS_CANCEL(request)) {
        handle_cancel(tr, tid);
        return;
    }
    auto event = std::make_unique<sip_event>();
    event->tid = tid;
    event->did = did;
    event->source = address;
    event->source_port = port;
    event->call_id = call_id_of(request);
    // The order decides the type: an INVITE stays an INVITE inside a dialog, where did is not 0. A
    // BYE for an unknown call gets 481 here without an event; for a known call the owner is told,
    // and the dialog goes when the owner answers with a 2xx.
    if (MSG_IS_INVITE(request))
        event->type = sip_call_invite;
    else if (MSG_IS_BYE(request) && !did) {
        answer_locked(tid, 481, "", "", "");
        return;
    } else if (MSG_IS_BYE(request))
        event->type = sip_call_closed;
    else if (did)
        event->type = sip_call_message_new;
    else if (MSG_IS_SUBSCRIBE(request))
        event->type = sip_in_subscription_new;
    else
        event->type = sip_message_new;
    osip_message_clone(request, &event->request);
    push_event(std::move(event));
}

// Until the first call requests from any source are taken. A later call replaces the pair, and
// both address, in host order, and port have to match.
void sip_ua::accept_requests_from(uint32_t address, int port)
{
    std::lock_guard<std::mutex> guard(lock_);
    filter_sources_ = true;
    accepted_address_ = address;
    accepted_port_ = port;
}

bool sip_ua::from_accepted(osip_message_t* request, int tid, uint32_t address, int port)
{
    if (!filter_sources_ || (address == accepted_address_ && port == accepted_port_))
        return true;
    log_info("refused %s from %s:%d", sip_method(request).c_str(), uint_to_ip_string(address).c_str(), port);
    answer_locked(tid, 403, "", "", "");
    return false;
}

void sip_ua::handle_cancel(osip_transaction_t* cancel_tr, int tid)
{
    osip_message_t* cancel = cancel_tr->orig_request;
    const std::string branch = branch_of(cancel);
    const std::string call_id = call_id_of(cancel);
    for (auto& item : servers_) {
        osip_transaction_t* tr = item.second.tr;
        if (tr->ctx_type != IST || !tr->orig_request || branch.empty())
            continue;
        if (branch_of(tr->orig_request) == branch && call_id_of(tr->orig_request) == call_id) {
            // The owner gets no event for this: its own later answer to the INVITE returns -1. If
            // the INVITE already has a final answer, the CANCEL gets its 200 and changes nothing.
            if (!item.second.final_sent)
                answer_locked(item.first, 487, "", "", "");
            answer_locked(tid, 200, "", "", "");
            // The loop must stop here, since answer_locked runs the machines, which can erase
            // entries of servers_.
            return;
        }
    }
    answer_locked(tid, 481, "", "", "");
}

// True only for the moment of asking: the stack thread may answer or drop the transaction right
// after, so the result of answer() still has to be checked.
bool sip_ua::can_answer(int tid)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = servers_.find(tid);
    return found != servers_.end() && !found->second.final_sent;
}

int sip_ua::answer(int tid, int status, const std::string& content_type, const std::string& body,
                   const std::string& allow)
{
    std::lock_guard<std::mutex> guard(lock_);
    return answer_locked(tid, status, content_type, body, allow);
}

// Returns -1 without sending when the tid is unknown, a final answer has gone out, or the status
// lies outside 100 to 699. Several 1xx may precede the final answer. Call with lock_ held.
int sip_ua::answer_locked(int tid, int status, const std::string& content_type, const std::string& body,
                          const std::string& allow)
{
    auto found = servers_.find(tid);
    if (found == servers_.end() || found->second.final_sent || status < 100 || status > 699)
        return -1;
    server_record& record = found->second;
    osip_transaction_t* tr = record.tr;
    osip_message_t* request = tr->orig_request;
    if (!request)
        return -1;
    const bool invite_ok = MSG_IS_INVITE(request) && status >= 200 && status < 300;
    // A re-INVITE's 2xx renews the dialog it came in: no second record of it.
    const int renewed = invite_ok ? find_dialog(request) : 0;
    // Nothing has been sent and final_sent is still false, so the owner can refuse the call with
    // another status.
    if (invite_ok && !renewed && dialogs_.size() >= dialog_limit)
        return -1;

    osip_message_t* r = nullptr;
    if (osip_message_init(&r) != 0)
        return -1;
    osip_message_set_version(r, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(r, status);
    const char* reason = osip_message_get_reason(status);
    osip_message_set_reason_phrase(r, osip_strdup(reason ? reason : "Unknown"));
    osip_from_clone(request->from, &r->from);
    osip_to_clone(request->to, &r->to);
    // The tag was drawn once per transaction, so a 180 and the 200 after it name the same dialog.
    // A request inside a dialog brings its tag along and keeps it.
    if (status > 100 && tag_of(&r->to->gen_params).empty())
        osip_to_set_tag(r->to, osip_strdup(record.to_tag.c_str()));
    osip_call_id_clone(request->call_id, &r->call_id);
    osip_cseq_clone(request->cseq, &r->cseq);
    osip_list_clone(&request->vias, &r->vias, reinterpret_cast<int (*)(void*, void**)>(&osip_via_clone));
    // These answers set up the dialog: the other side sends its ACK and BYE to this Contact, so it
    // names the local address that faces the source of the request.
    if (MSG_IS_INVITE(request) && status > 100 && status < 300) {
        osip_list_clone(&request->record_routes, &r->record_routes,
                        reinterpret_cast<int (*)(void*, void**)>(&osip_from_clone));
        std::string user = sip_uri_user(request->req_uri);
        const std::string local = guess_local_ip(record.source);
        std::string contact = "<sip:" + (user.empty() ? std::string() : user + "@") + local + ":" +
                              std::to_string(local_port_) + ">";
        osip_message_set_contact(r, contact.c_str());
    }
    if (!user_agent_.empty())
        osip_message_set_user_agent(r, user_agent_.c_str());
    if (!allow.empty())
        osip_message_set_allow(r, allow.c_str());
    if (!body.empty()) {
        osip_message_set_content_type(r, content_type.empty() ? "text/plain" : content_type.c_str());
        osip_message_set_body(r, body.data(), body.size());
    }

    if (invite_ok) {
        dialog_record d;
        d.to_tag = tag_of(&r->to->gen_params);
        d.call_id = call_id_of(request);
        d.from_tag = tag_of(&request->from->gen_params);
        d.cseq = request->cseq->number;
        char* text = nullptr;
        size_t length = 0;
        // The printed answer is kept because step() has to repeat it by itself, byte for byte and
        // to the same address.
        if (osip_message_to_str(r, &text, &length) == 0 && text) {
            d.ok_text.assign(text, length);
            d.ok_address = record.source;
            d.ok_port = record.source_port;
            osip_free(text);
        }
        d.invite_tid = tid;
        d.remote_target = uri_text_of_contact(request);
        d.local_party = header_text(r->to);
        d.remote_party = header_text(request->from);
        // Kept in the order received, which is the order the Route headers of our BYE need. A
        // header that does not print cleanly is left out.
        for (int i = 0; i < osip_list_size(&request->record_routes); ++i) {
            auto* route = static_cast<osip_record_route_t*>(osip_list_get(&request->record_routes, i));
            const std::string text = header_text(route);
            if (!text.empty())
                d.routes.push_back(text);
        }
        const auto now = clock_type::now();
        d.next_repeat = now + std::chrono::milliseconds(d.repeat_ms);
        d.repeat_end = now + std::chrono::milliseconds(ok_repeat_limit_ms);
        // The did stays the same through a re-INVITE, but invite_tid, the stored answer and the
        // repeat times are new, so this 2xx waits for an ACK of its own.
        if (renewed) {
            // Our side's requests in the dialog go on counting from where they were.
            d.local_cseq = dialogs_[renewed].local_cseq;
            dialogs_[renewed] = d;
        } else {
            dialogs_[next_dialog_++] = d;
        }
    }
    // With the dialog gone, a further BYE for this call gets 481.
    if (MSG_IS_BYE(request) && status >= 200 && status < 300) {
        const int did = find_dialog(request);
        if (did)
            dialogs_.erase(did);
    }
    // Set before run_machines, which may erase the entry that record refers to.
    record.final_sent = status >= 200;
    osip_event_t* evt = osip_new_outgoing_sipmessage(r);
    if (!evt) {
        osip_message_free(r);
        return -1;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    run_machines();
    return 0;
}

// Call with lock_ held. 0 means the request was handed to a transaction, not that it arrived; the
// outcome comes later as an event.
int sip_ua::send_request(const std::string& text, const std::string& host, int port, int* tid_out,
                         osip_transaction_t** tr_out)
{
    in_addr address{};
    if (!osip_ || socket_.sock <= 0 || !resolve_ipv4(host.c_str(), address))
        return -1;
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0)
        return -1;
    if (osip_message_parse(m, text.data(), text.size()) != 0 || !well_formed(m)) {
        osip_message_free(m);
        return -1;
    }
    osip_transaction_t* tr = nullptr;
    if (osip_transaction_init(&tr, NICT, osip_, m) != 0) {
        osip_message_free(m);
        return -1;
    }
    // The request goes to the given address, whatever its Request-URI names (a
    // BYE's target is the platform's Contact; it leaves for where the INVITE came from).
    if (tr->nict_context)
        osip_nict_set_destination(tr->nict_context, osip_strdup(uint_to_ip_string(ntohl(address.s_addr)).c_str()),
                                  port);
    osip_event_t* evt = osip_new_outgoing_sipmessage(m);
    if (!evt) {
        osip_transaction_free(tr);
        return -1;
    }
    evt->transactionid = tr->transactionid;
    // Both results are stored before the machines run. A send that fails at once calls
    // on_client_failure inside run_machines, and register_closed there compares the transaction
    // with reg_.open, which tr_out points at.
    if (tid_out)
        *tid_out = tr->transactionid;
    if (tr_out)
        *tr_out = tr;
    osip_transaction_add_event(tr, evt);
    run_machines();
    return 0;
}

// Returns the start line and common headers only; the caller adds its own headers, Content-Length
// and the empty line. The branch is drawn anew for each request, as it is what pairs an answer
// with its transaction.
std::string sip_ua::request_head(const std::string& method, const std::string& uri, const std::string& local,
                                 const std::string& from, const std::string& from_tag, const std::string& to,
                                 const std::string& call_id, int cseq)
{
    std::string text = method + " " + uri + " SIP/2.0\r\n";
    text += "Via: SIP/2.0/UDP " + local + ":" + std::to_string(local_port_) + ";rport;branch=z9hG4bK" +
            random_token() + "\r\n";
    text += "From: <" + from + ">;tag=" + from_tag + "\r\n";
    text += "To: <" + to + ">\r\n";
    text += "Call-ID: " + call_id + "\r\n";
    text += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    text += "Max-Forwards: 70\r\n";
    if (!user_agent_.empty())
        text += "User-Agent: " + user_agent_ + "\r\n";
    return text;
}

int sip_ua::register_build_initial(const std::string& from, const std::string& proxy, int expires)
{
    std::string host;
    int port = 0;
    // The URIs are parsed only to refuse bad ones; host and port are not used further.
    if (!header_safe(from) || !header_safe(proxy) || !uri_destination(from, host, port) ||
        !uri_destination(proxy, host, port))
        return -1;
    std::lock_guard<std::mutex> guard(lock_);
    // Starts over: an earlier challenge, count and contact are forgotten. The Call-ID and From tag
    // drawn here stay the same for the REGISTERs that follow. Nothing is sent yet.
    reg_ = registration{};
    reg_.rid = 1;
    reg_.from = from;
    reg_.proxy = proxy;
    reg_.call_id = random_token();
    reg_.from_tag = random_token();
    reg_.expires = expires;
    return reg_.rid;
}

// Takes effect with the next REGISTER. With an empty user a challenge is not answered.
void sip_ua::add_authentication_info(const std::string& user, const std::string& password)
{
    std::lock_guard<std::mutex> guard(lock_);
    auth_user_ = user;
    auth_password_ = password;
}

// The next REGISTER goes out without credentials and lets the platform send a fresh challenge. The
// stored user and password stay.
void sip_ua::register_forget_challenge()
{
    std::lock_guard<std::mutex> guard(lock_);
    reg_.have_challenge = false;
    reg_.challenge_repeated = false;
    reg_.answered_nonce.clear();
}

bool sip_ua::register_challenge_repeated()
{
    std::lock_guard<std::mutex> guard(lock_);
    return reg_.challenge_repeated;
}

int sip_ua::register_send(int rid, int expires)
{
    std::unique_lock<std::mutex> guard(lock_);
    if (rid <= 0 || rid != reg_.rid)
        return -1;
    if (expires == 0) {
        reg_.unregister_answered = false;  // each goodbye may answer one challenge
        reg_.unregister_due = false;
        // Sending would replace a REGISTER still under way, so a goodbye first gives it time to be
        // answered. The wait releases lock_, without which the stack thread could not take the
        // answer in. When the time runs out, the goodbye goes anyway.
        answered_.wait_for(guard, std::chrono::milliseconds(register_answer_wait_ms),
                           [this] { return reg_.open == nullptr; });
    }
    return register_send_locked(expires);
}

void sip_ua::register_closed(osip_transaction_t* tr)
{
    // A REGISTER that has been replaced is no longer reg_.open, so its late end does not touch the
    // newer one.
    if (tr != reg_.open)
        return;
    reg_.open = nullptr;
    answered_.notify_all();
}

int sip_ua::register_send_locked(int expires)
{
    std::string host, user;
    int port = 0;
    if (!uri_destination(reg_.proxy, host, port) || !uri_destination(reg_.from, host, port, &user))
        return -1;
    // The call for the From URI was made for its user part but also overwrote host and port. This
    // one puts the proxy's back, as that is where the REGISTER goes.
    uri_destination(reg_.proxy, host, port);
    // A negative value keeps the last lifetime; 0 unregisters.
    if (expires >= 0)
        reg_.expires = expires;
    const std::string local = local_address_toward(host);
    const std::string sent_by = local + ":" + std::to_string(local_port_);
    // The number is only used up when the send succeeds: with cseq at 4 this REGISTER carries 5,
    // and after a failure the next one carries 5 again.
    std::string text = request_head("REGISTER", reg_.proxy, local, reg_.from, reg_.from_tag, reg_.from, reg_.call_id,
                                    reg_.cseq + 1);
    reg_.contact = "sip:" + (user.empty() ? std::string() : user + "@") + sent_by;
    text += "Contact: <" + reg_.contact + ">\r\n";
    text += "Expires: " + std::to_string(reg_.expires) + "\r\n";
    std::string answered;
    // A challenge once received is answered in later REGISTERs too, without waiting for another
    // 401. The count rises each time the nonce is used, so the first use carries 00000001 and the
    // second 00000002. The digest is made over the same URI as the request line.
    if (reg_.have_challenge && !auth_user_.empty()) {
        answered = reg_.challenge.nonce;
        text += reg_.challenge.proxy ? "Proxy-Authorization: " : "Authorization: ";
        text += digest_authorization(reg_.challenge, auth_user_, auth_password_, "REGISTER", reg_.proxy, ++reg_.nc,
                                     random_token()) +
                "\r\n";
    }
    text += "Content-Length: 0\r\n\r\n";
    // The REGISTER before this one is not repeated any more: its transaction ends
    // here, as if it had timed out.
    if (reg_.open) {
        answer_done(reg_.open);
        osip_transaction_free(reg_.open);
        reg_.open = nullptr;
    }
    int tid = 0;
    if (send_request(text, host, port, &tid, &reg_.open) != 0)
        return -1;
    ++reg_.cseq;
    // Empty when no credentials went along, so the next challenge is then not taken for a repeat.
    reg_.answered_nonce = answered;
    reg_.challenge_repeated = false;
    if (reg_.expires == 0)
        awaited_.push_back(tid);
    return 0;
}

int sip_ua::message_send(const std::string& to, const std::string& from, const std::string& content_type,
                         const std::string& body, std::string* call_id_out)
{
    std::string host, from_host;
    int port = 0, from_port = 0;
    if (!header_safe(to) || !header_safe(from) || !header_safe(content_type) || !uri_destination(to, host, port) ||
        !uri_destination(from, from_host, from_port))
        return -1;
    std::lock_guard<std::mutex> guard(lock_);
    const std::string local = local_address_toward(host);
    // Each MESSAGE has a Call-ID of its own, so the fixed CSeq number 20 cannot clash with
    // another. The event of its answer carries this Call-ID, by which the caller can match the
    // two.
    const std::string call_id = random_token();
    if (call_id_out)
        *call_id_out = call_id;
    std::string text = request_head("MESSAGE", to, local, from, random_token(), to, call_id, 20);
    text += "Content-Type: " + content_type + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return send_request(text, host, port);
}

std::string sip_ua::registration_contact()
{
    std::lock_guard<std::mutex> guard(lock_);
    return reg_.contact;
}

// Gives the did of a call just accepted through answer(); 0 if that INVITE created no dialog.
// After a re-INVITE only the newer tid is found.
int sip_ua::dialog_of_transaction(int tid)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& d : dialogs_)
        if (d.second.invite_tid == tid)
            return d.first;
    return 0;
}

int sip_ua::call_terminate(int did)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = dialogs_.find(did);
    if (found == dialogs_.end())
        return -1;
    // Copied because the record is erased next. The call is forgotten even when the BYE cannot be
    // built or sent, so a second call_terminate returns -1.
    dialog_record d = found->second;
    dialogs_.erase(found);  // a BYE of the platform crossing ours finds no call
    if (d.remote_target.empty() || d.local_party.empty() || d.remote_party.empty() || d.ok_address == 0)
        return -1;
    const std::string destination = uint_to_ip_string(d.ok_address);
    const std::string local = guess_local_ip(d.ok_address);
    std::string text = "BYE " + d.remote_target + " SIP/2.0\r\n";
    text += "Via: SIP/2.0/UDP " + local + ":" + std::to_string(local_port_) + ";rport;branch=z9hG4bK" +
            random_token() + "\r\n";
    // The roles turn round: our side's party is the To header of the 2xx we sent, with our tag,
    // and the other side's is the INVITE's From.
    text += "From: " + d.local_party + "\r\n";
    text += "To: " + d.remote_party + "\r\n";
    text += "Call-ID: " + d.call_id + "\r\n";
    text += "CSeq: " + std::to_string(d.local_cseq + 1) + " BYE\r\n";
    for (const std::string& route : d.routes)
        text += "Route: " + route + "\r\n";
    text += "Max-Forwards: 70\r\n";
    if (!user_agent_.empty())
        text += "User-Agent: " + user_agent_ + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    int tid = 0;
    if (send_request(text, destination, d.ok_port, &tid) != 0)
        return -1;
    awaited_.push_back(tid);
    return 0;
}

// Ids that nobody waits for are ignored, so the callbacks can call this for any transaction.
void sip_ua::answer_done(osip_transaction_t* tr)
{
    auto found = std::find(awaited_.begin(), awaited_.end(), tr->transactionid);
    if (found == awaited_.end())
        return;
    awaited_.erase(found);
    answered_.notify_all();
}

// True once the awaited BYEs and goodbye REGISTERs have ended, whether by an answer or a failure;
// false when time runs out. unregister_due covers the gap between a challenged goodbye and its
// second REGISTER, when awaited_ may be empty. The stack thread has to be running to bring the
// answers in.
bool sip_ua::wait_answers(int timeout_ms)
{
    std::unique_lock<std::mutex> guard(lock_);
    return answered_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                              [this] { return awaited_.empty() && !reg_.unregister_due; });
}
