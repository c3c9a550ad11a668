#include "gbagent/tiny_sip.h"

#include "gbagent/agent_log.h"
#include "gbagent/manscdp.h"
#include "gbagent/registration_timing.h"
#include "gbagent/sdp_offer.h"
#include "netutil/ipv4_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

long now_seconds()
{
    return static_cast<long>(std::time(nullptr));
}

std::string from_user(osip_message_t* m)
{
    return m && m->from ? sip_uri_user(m->from->url) : std::string();
}

constexpr const char* manscdp_type = "Application/MANSCDP+xml";
// A REGISTER without a final answer after this long is given up (the transaction
// itself times out after 32 s, so its answer was lost on the way to the event queue).
constexpr long register_answer_limit_s = 40;
// Keepalives whose refusal still counts: more than a Keepalive transaction's 32 s
// at the shortest interval.
constexpr size_t keepalive_ids_kept = 8;

// A port number in text; 0 when the text is not one.
int port_number(const std::string& text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const int port = std::atoi(text.c_str());
    return port > 0 && port < 65536 ? port : 0;
}

// The device id as the SDP origin's user name: one token, "-" when it is none.
std::string sdp_user(const std::string& id)
{
    if (id.empty())
        return "-";
    for (unsigned char c : id)
        if (c <= 0x20 || c >= 0x7F)
            return "-";
    return id;
}

constexpr const char* allow_list = "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO";

} // namespace

int loop_thread(void* sip)
{
    static_cast<tiny_sip*>(sip)->do_event();
    return 0;
}

tiny_sip::tiny_sip()
{
    if (ua_.init() != 0)
        log_info("eXosip_init eXosip failed");
    ua_.set_user_agent(sipc_user_agent);
    server_addr_ = sip_ua::guess_local_ip();
}

tiny_sip::~tiny_sip()
{
    stop_events();
}

void tiny_sip::stop_events()
{
    running_ = false;
    ua_.wake();
    if (event_thread_.joinable())
        event_thread_.join();
}

int tiny_sip::set_local_port(int port)
{
    if (port < 0 || port > 65535 || ua_.local_port() != 0)
        return -1;
    local_port_wanted_ = port;
    return 0;
}

bool tiny_sip::open_transport()
{
    if (ua_.local_port() != 0)
        return true;
    const int wanted = local_port_wanted_;
    // The agent this one replaces may still hold the port for a moment.
    for (int attempt = 0; wanted != 0 && attempt < port_bind_attempts; ++attempt) {
        if (ua_.listen(wanted) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The agent still registers: its Via and Contact name the port it got.
    if (wanted != 0)
        log_info("local SIP port %d not free: listening on a port the system chooses", wanted);
    if (ua_.listen(0) == 0)
        return true;
    log_info("eXosip_listen_addr failed");
    return false;
}

int tiny_sip::logon(const char* server_addr, const char* server_port, const char* server_id, const char* device_id,
                    const char* password)
{
    if (running_)
        return -1;  // started once only: a second thread would race the first
    if (!open_transport())
        return -1;
    sn_ = 1;
    last_registration_ = 0;
    registered_ = false;
    server_id_ = server_id ? server_id : "";
    device_id_ = device_id ? device_id : "";
    password_ = password ? password : "";
    server_addr_ = server_addr ? server_addr : "";
    server_port_ = server_port ? server_port : "";
    in_addr resolved{};
    server_ip_ = resolve_ipv4(server_addr_.c_str(), resolved) ? ntohl(resolved.s_addr) : 0;
    // Requests come from the platform's own address and port, or are refused.
    ua_.accept_requests_from(server_ip_, port_number(server_port_));

    const std::string from = "sip:" + device_id_ + "@" + server_addr_ + ":" + server_port_;
    const std::string proxy = "sip:" + server_addr_ + ":" + server_port_;
    log_info("logon from:%s proxy:%s", from.c_str(), proxy.c_str());
    registration_id_ = ua_.register_build_initial(from, proxy, 300);
    if (ua_.register_send(registration_id_, 300) != 0) {
        log_info("eXosip_register_send_register failed!");
        return -1;
    }
    // The REGISTER just sent is the open one: the next waits for its answer.
    requested_ = 300;
    register_open_ = true;
    register_sent_at_ = now_seconds();
    retry_delay_ = 0;
    missed_keepalives_ = 0;
    last_keepalive_ = 0;
    challenges_answered_ = 0;
    refused_since_success_ = false;
    keepalive_call_ids_.clear();
    logged_out_ = false;
    running_ = true;
    event_thread_ = std::thread(loop_thread, this);
    return 0;
}

int tiny_sip::logout()
{
    last_registration_ = 0;
    registered_ = false;
    if (registration_id_ == 0)
        return -1;
    // One un-REGISTER per logon: a later logout (a group stop after the unit's
    // goodbye) has nothing left to end.
    if (logged_out_.exchange(true))
        return 0;
    // The event thread ends first, so that no refresh of its last pass follows
    // the unregistering REGISTER and no new call slips past the BYEs.
    stop_events();
    // The platform hears that its calls end before the device goes away: after
    // this its own BYE would reach a closed port.
    end_calls();
    // A platform that challenges the goodbye gets it again with the answer.
    ua_.add_authentication_info(device_id_, password_);
    if (ua_.register_send(registration_id_, 0) == 0)
        log_info("REGISTER with expires 0 sent");
    if (!ua_.wait_answers(logout_answer_wait_ms))
        log_info("BYE or un-REGISTER not answered");
    last_registration_ = 0;  // an answer handled while the thread ended counts no more
    registered_ = false;
    return 0;
}

void tiny_sip::end_calls()
{
    end_calls_where([](const sip_session&) { return true; }, "");
}

int tiny_sip::getstate()
{
    return registered_.load() && now_seconds() < registered_until_.load() ? 1 : 0;
}

int tiny_sip::sendmsg(std::string to, std::string content_type, std::string body, std::string* call_id)
{
    const std::string target =
        to.find("sip:") != std::string::npos ? to : "sip:" + to + "@" + server_addr_ + ":" + server_port_;
    const std::string from = "sip:" + device_id_ + "@" + server_addr_ + ":" + server_port_;
    ua_.message_send(target, from, content_type, body, call_id);
    return 0;
}

int tiny_sip::keepalive()
{
    const std::string body = format_text(GB28181_Keepalive, sn_++, device_id_.c_str());
    std::string call_id;
    const int sent = sendmsg(server_id_, manscdp_type, body, &call_id);
    // A Keepalive's transaction lasts 32 s: the last few may still be answered.
    keepalive_call_ids_.push_back(call_id);
    if (keepalive_call_ids_.size() > keepalive_ids_kept)
        keepalive_call_ids_.pop_front();
    return sent;
}

std::string tiny_sip::get_sdp(sip_session& record)
{
    const std::string local = sip_ua::guess_local_ip(server_ip_);
    const std::string origin = sdp_user(device_id_);
    // RFC 3264 6.1: the answer names only what the offer listed: the video
    // stream's PS payload type, in its place among the offer's other streams,
    // which are refused with port 0.
    const int pt = record.video_payload_type;
    // The SSRC the offer named, which the call's RTP carries: platforms that take
    // many devices on one port tell the streams apart by it.
    const std::string ssrc = record.ssrc_text.empty() ? std::string() : "y=" + record.ssrc_text + "\r\n";
    if (record.tcp) {
        // RTP over TCP that we connect: the transport is TCP/RTP/AVP and the port
        // is that of our end of the connection (9, the discard port, when the
        // connection failed); a new connection for this session.
        const int port = record.local_video_port > 0 ? record.local_video_port : 9;
        return format_text("v=0\r\no=%s 1017 1017 IN IP4 %s\r\ns=ipcgateway\r\nc=IN IP4 %s\r\nt=0 0\r\n"
                           "%sm=video %d TCP/RTP/AVP %d\r\na=rtpmap:%d PS/90000\r\na=setup:active\r\n"
                           "a=connection:new\r\na=sendonly\r\n%s%s\r\n",
                           origin.c_str(), local.c_str(), local.c_str(), record.refused_before.c_str(), port, pt, pt,
                           record.refused_after.c_str(), ssrc.c_str());
    }
    return format_text("v=0\r\no=%s 1017 1017 IN IP4 %s\r\ns=ipcgateway\r\nc=IN IP4 %s\r\nt=0 0\r\n"
                       "%sm=video %d RTP/AVP %d\r\na=rtpmap:%d PS/90000\r\na=setup:active\r\na=sendonly\r\n%s%s\r\n",
                       origin.c_str(), local.c_str(), local.c_str(), record.refused_before.c_str(),
                       record.local_video_port, pt, pt, record.refused_after.c_str(), ssrc.c_str());
}

void tiny_sip::do_event()
{
    while (running_) {
        std::unique_ptr<sip_event> event = ua_.wait_event(1000);
        const long now = now_seconds();
        if (register_open_ && now - register_sent_at_ > register_answer_limit_s)
            registration_failed(now, "no answer");
        if (registration_id_ != 0 && !register_open_ && now >= next_register_)
            send_register(now);
        if (registered_ && now >= registered_until_) {
            log_info("registration lapsed");
            registered_ = false;
        }
        if (registered_ && now - last_keepalive_ > keepalive_interval_) {
            if (missed_keepalives_ >= hbt_max_count_) {
                log_info("%d Keepalives unanswered: registering again", missed_keepalives_);
                registered_ = false;
                missed_keepalives_ = 0;
                if (!register_open_)
                    send_register(now);
            } else {
                keepalive();
                ++missed_keepalives_;
                last_keepalive_ = now;
            }
        }
        if (event)
            handle_event(*event);
    }
}

void tiny_sip::handle_event(sip_event& event)
{
    switch (event.type) {
    case sip_registration_success:
        log_info("EXOSIP_REGISTRATION_SUCCESS");
        on_registration_success(event);
        return;
    case sip_registration_failure:
        log_info("EXOSIP_REGISTRATION_FAILURE");
        on_registration_failure(event);
        return;
    case sip_call_invite:
        on_call_invite(event);
        return;
    case sip_call_ack:
        // An ACK ends the INVITE's exchange: it is never answered.
        log_info("EXOSIP_CALL_ACK");
        return;
    case sip_call_no_ack:
        on_call_no_ack(event);
        return;
    case sip_call_message_new:
        log_info("EXOSIP_CALL_MESSAGE_NEW");
        on_call_message(event);
        return;
    case sip_call_closed:
        log_info("EXOSIP_CALL_CLOSED");
        on_call_closed(event);
        return;
    case sip_message_new:
        log_info("EXOSIP_MESSAGE_NEW %s", sip_method(event.request).c_str());
        on_message_new(event);
        return;
    case sip_message_answered:
        log_info("EXOSIP_MESSAGE_ANSWERED");
        missed_keepalives_ = 0;  // the platform answers: it still knows us
        return;
    case sip_message_requestfailure: {
        const int status = event.response ? event.response->status_code : 0;
        log_info("EXOSIP_MESSAGE_REQUESTFAILURE %d", status);
        const bool keepalive = std::find(keepalive_call_ids_.begin(), keepalive_call_ids_.end(), event.call_id) !=
                               keepalive_call_ids_.end();
        if ((status == 403 || status == 404) && keepalive && registered_)
            keepalive_refused(now_seconds(), status);
        return;
    }
    case sip_in_subscription_new:
        log_info("EXOSIP_IN_SUBSCRIPTION_NEW");
        on_subscription(event);
        return;
    default:
        log_info("unknown eXosip event(type, did, cid) = (%d, %d, %d)", event.type, event.did, event.did);
        return;
    }
}

void tiny_sip::send_register(long now)
{
    challenges_answered_ = 0;
    requested_ = requested_expires(register_interval_);
    if (ua_.register_send(registration_id_, static_cast<int>(requested_)) != 0) {
        registration_failed(now, "REGISTER not sent");
        return;
    }
    register_open_ = true;
    register_sent_at_ = now;
}

void tiny_sip::registration_failed(long now, const char* why)
{
    registered_ = false;
    register_open_ = false;
    retry_delay_ = retry_delay_ == 0 ? first_retry_delay(register_interval_) : next_retry_delay(retry_delay_);
    next_register_ = now + retry_delay_;
    log_info("registration failed (%s): next attempt in %ld s", why, retry_delay_);
}

void tiny_sip::on_registration_success(sip_event& event)
{
    const long now = now_seconds();
    const long granted = granted_expires(event.response, ua_.registration_contact(), requested_);
    challenges_answered_ = 0;
    if (granted <= 0) {
        registration_failed(now, "no time granted");
        return;
    }
    register_open_ = false;
    retry_delay_ = 0;
    refused_since_success_ = false;
    missed_keepalives_ = 0;
    last_registration_ = now;
    registered_until_ = now + granted;
    registered_ = true;
    next_register_ = now + refresh_delay(register_interval_, granted);
    log_info("registered for %ld s: refresh in %ld s", granted, next_register_ - now);
}

void tiny_sip::on_registration_failure(sip_event& event)
{
    const int status = event.response ? event.response->status_code : 0;
    const long now = now_seconds();
    // A challenge with a new nonce is answered with credentials (twice in a round
    // at most); one that repeats the nonce our credentials answered refuses them.
    const bool challenge = status == 401 || status == 407;
    if (challenge && !ua_.register_challenge_repeated() && challenges_answered_ < 2) {
        ++challenges_answered_;
        ua_.add_authentication_info(device_id_, password_);
        if (ua_.register_send(registration_id_, -1) == 0) {
            register_open_ = true;
            register_sent_at_ = now;
            registered_ = false;
            return;
        }
    }
    if (challenge || status == 403 || status == 404) {
        registration_refused(now, std::to_string(status));
        return;
    }
    registration_failed(now, status == 0 ? "no answer" : std::to_string(status).c_str());
}

void tiny_sip::registration_refused(long now, const std::string& why)
{
    ua_.register_forget_challenge();
    registered_ = false;
    register_open_ = false;
    if (refused_since_success_) {
        registration_failed(now, why.c_str());
        return;
    }
    refused_since_success_ = true;
    log_info("registration refused (%s): registering again without credentials", why.c_str());
    send_register(now);
}

void tiny_sip::keepalive_refused(long now, int status)
{
    log_info("Keepalive refused (%d): registering again", status);
    registered_ = false;
    missed_keepalives_ = 0;
    ua_.register_forget_challenge();
    if (!register_open_)
        send_register(now);
}

void tiny_sip::on_call_invite(sip_event& event)
{
    osip_message_t* request = event.request;
    const std::string host = request->req_uri && request->req_uri->host ? request->req_uri->host : "";
    const std::string port = request->req_uri && request->req_uri->port ? request->req_uri->port : "";
    log_info("EXOSIP_CALL_INVITE %s:%s\r\n", host.c_str(), port.c_str());

    sip_session record;
    record.audio_payload_type = 8;
    record.channel_id = sip_uri_user(request->req_uri);
    record.peer_id = from_user(request);
    if (record.channel_id.empty() || record.peer_id.empty()) {
        // The channel (the Request-URI's user) keys the call's media session, and the
        // From user names the platform: without them there is no call to keep.
        log_info("INVITE without user part refused");
        ua_.answer(event.tid, 400);
        return;
    }
    // Calls are taken only for the ids this device has (RFC 3261 8.2.2.1): a
    // made-up id opens no session of its own, so the sessions stay bounded by
    // the channels. A refused re-INVITE leaves its call as it was.
    if (!has_id(record.channel_id)) {
        log_info("INVITE for %s refused with 404: no such device or channel", record.channel_id.c_str());
        ua_.answer(event.tid, 404);
        return;
    }
    std::string sdp;
    const bool readable = sip_body(request, sdp) && read_sdp_offer(sdp, record);
    // An offer the unit cannot send to, or that offers no format it sends, is
    // refused (RFC 3264): a 200 would promise media that never comes, or media
    // the platform did not ask for. A refused re-INVITE leaves its call as it was.
    if (const char* why = readable ? offer_refusal(record) : "no readable SDP offer") {
        log_info("INVITE refused with 488: %s", why);
        ua_.answer(event.tid, 488);
        return;
    }
    ua_.answer(event.tid, 180);
    if (!ua_.can_answer(event.tid)) {
        log_info("eXosip_call_build_answer failed");
        return;
    }
    // Calls are kept by their Call-ID: a platform calls several channels at once
    // from one user, and each BYE ends its own call. A channel has one media
    // session: a new call for it ends the call it replaces with BYE before its
    // own media starts (a re-INVITE renews its own call's session instead).
    record.sip_call_id = event.call_id;
    record.call_id = event.tid;
    record.dialog_id = event.did;
    end_calls_where(
        [&record](const sip_session& call) {
            return call.channel_id == record.channel_id && call.sip_call_id != record.sip_call_id;
        },
        ": a new call replaces it");
    calls_.insert(record.sip_call_id, record);
    if (handler_)
        handler_->on_call(record);
    const std::string answer = get_sdp(record);
    if (ua_.answer(event.tid, 200, "application/sdp", answer) != 0) {
        // Cancelled in the meantime, or no room for its dialog: no call, no media
        // (a re-INVITE's dialog, which the platform still holds, ends with BYE).
        log_info("eXosip_call_build_answer failed");
        ua_.answer(event.tid, 500);
        if (event.did)
            ua_.call_terminate(event.did);
        sip_session gone;
        if (calls_.find_erase(record.sip_call_id, gone) == 0 && handler_)
            handler_->on_callclose(gone);
        return;
    }
    // The 200 made the call's dialog: ending the call from our side needs it.
    record.dialog_id = ua_.dialog_of_transaction(event.tid);
    calls_.insert(record.sip_call_id, record);
}

void tiny_sip::end_calls_where(const std::function<bool(const sip_session&)>& ending, const char* why)
{
    std::vector<sip_session> open;
    calls_.get_all_val(open);
    for (const sip_session& call : open) {
        sip_session gone;
        if (!ending(call) || calls_.find_erase(call.sip_call_id, gone) != 0)
            continue;
        if (ua_.call_terminate(gone.dialog_id) == 0)
            log_info("BYE sent to %s for %s%s", gone.peer_id.c_str(), gone.channel_id.c_str(), why);
        // No media follows a BYE.
        if (handler_)
            handler_->on_callclose(gone);
    }
}

bool tiny_sip::has_id(const std::string& id) const
{
    // The Catalog lists the device itself as its one channel.
    return id == device_id_;
}

void tiny_sip::on_call_no_ack(sip_event& event)
{
    // RFC 3261 13.3.1.4: a 200 repeated for 64*T1 without an ACK ends its call
    // with BYE in its dialog; its media stops with it.
    log_info("no ACK for the 200 of call %s", event.call_id.c_str());
    const int did = event.did;
    const std::string call_id = event.call_id;
    end_calls_where([&](const sip_session& call) { return call.dialog_id == did && call.sip_call_id == call_id; },
                    ": its 200 got no ACK");
}

void tiny_sip::on_call_closed(sip_event& event)
{
    ua_.answer(event.tid, 200);
    sip_session record;
    if (event.request && calls_.find_erase(event.call_id, record) == 0 && handler_)
        handler_->on_callclose(record);
}

void tiny_sip::on_call_message(sip_event& event)
{
    const std::string method = sip_method(event.request);
    if (method == "INFO") {
        log_info("MSG_IS_INFO");
        ua_.answer(event.tid, 200);
    } else if (method == "UPDATE") {
        log_info("MSG_IS_UPDATE");
        ua_.answer(event.tid, 200);
    } else if (method == "MESSAGE") {
        log_info("MSG_IS_MESSAGE");
    } else {
        log_info("Line:%d", 349);
    }
}

void tiny_sip::on_message_new(sip_event& event)
{
    const std::string method = sip_method(event.request);
    if (method == "MESSAGE") {
        log_info("MSG_IS_MESSAGE");
        std::string body;
        if (!sip_body(event.request, body)) {
            log_info("MSG_IS_MESSAGE osip_message_get_body failed");
            return;
        }
        answer_query(event, body);
    } else if (method == "NOTIFY") {
        log_info("MSG_IS_NOTIFY");
        ua_.answer(event.tid, 200);
    } else if (method == "REGISTER") {
        log_info("MSG_IS_REGISTER");
    } else if (method == "OPTIONS") {
        log_info("MSG_IS_OPTIONS");
        ua_.answer(event.tid, 200, "", "", allow_list);
    } else if (method == "INFO") {
        log_info("MSG_IS_INFO");
        ua_.answer(event.tid, 200);
    } else {
        log_info("Line:%d", 479);
    }
}

void tiny_sip::answer_query(sip_event& event, const std::string& body)
{
    const bool catalog = body.find("<CmdType>Catalog</CmdType>") != std::string::npos;
    const bool device_info = body.find("<CmdType>DeviceInfo</CmdType>") != std::string::npos;
    if (!catalog && !device_info)
        return;
    std::string sn;
    if (!read_sn(body, sn)) {
        log_info("MSG_IS_MESSAGE SN is not a number");
        ua_.answer(event.tid, 400);
        return;
    }
    ua_.answer(event.tid, 200);
    const std::string peer = from_user(event.request);
    const std::string device = sip_uri_user(event.request->req_uri);
    const char* d = device.c_str();
    if (catalog)
        sendmsg(peer, manscdp_type, format_text(GB28181_Catalog, sn.c_str(), d, d, d, d));
    if (device_info)
        sendmsg(peer, manscdp_type, format_text(GB28181_DeviceInfo, sn.c_str(), d));
}

void tiny_sip::on_subscription(sip_event& event)
{
    std::string body;
    if (!sip_body(event.request, body)) {
        log_info("EXOSIP_IN_SUBSCRIPTION_NEW osip_message_get_body failed");
        return;
    }
    ua_.answer(event.tid, 200);
}
