/*
 * Sends a stream's chunks over SRT, either to the callers that connect to a listening port or to
 * one server that it calls itself. A listener open binds the port and starts an accept thread,
 * which checks the encryption state of each caller and adds those that pass to a set; write()
 * copies that set and sends to each connected socket in it. A caller open parses the URL,
 * connects, and leaves one socket for write(). Closing the listening socket is what ends the
 * accept thread, and the sockets closed with it are remembered by port so that a later open can
 * wait for them. The library's use count and that list of ports are shared by all objects of the
 * process.
 */
#include "outputs/srt_muxer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include <boost/thread/thread.hpp>
#include <srt/srt.h>

#include "core/secret_params.h"
#include "core/settings.h"
#include "core/thread_registry.h"

namespace {

// The SRT library is started by the first live object and cleaned up by the last.
std::mutex library_mutex;
int library_users = 0;

// The mutex is held across srt_startup, so an object constructed on another thread at the same
// moment waits until the library is up before it goes on.
void srt_library_ref()
{
    std::lock_guard<std::mutex> lock(library_mutex);
    if (library_users++ == 0) {
        srt_startup();
        // Set after the startup, once per start of the library: it logs errors and worse, and
        // nothing below that.
        srt_setloglevel(LOG_ERR);
    }
}

void srt_library_unref()
{
    std::lock_guard<std::mutex> lock(library_mutex);
    if (--library_users == 0)
        srt_cleanup();
}

// Ids number the streams of four groups in one row: id 6 is stream 2 of group 1. The mask keeps
// the group index within 0..3.
const stream_config& stream_settings(int id)
{
    return g_group_config[(id / 4) & 3].stream[id % 4];
}

// An empty result means no encryption to both open paths, so a key that is stored but switched off
// has no effect.
std::string srt_key_setting(int id)
{
    const stream_config& st = stream_settings(id);
    return st.srt_key_enable ? settings_text(st.srt_key) : std::string();
}

// Sets the passphrase and key length; false when the library refuses either (a
// passphrase outside 10..79 bytes), so that no stream goes out unencrypted.
bool set_passphrase(SRTSOCKET socket, const std::string& passphrase)
{
    // The key length is in bytes: 16 selects AES-128.
    int key_length = 16;
    // The second option is tried only when the first was taken, so the error text printed belongs
    // to the call that failed. Both must be set before the socket binds or connects.
    if (srt_setsockopt(socket, 0, SRTO_PASSPHRASE, passphrase.data(), int(passphrase.size())) != 0 ||
        srt_setsockopt(socket, 0, SRTO_PBKEYLEN, &key_length, sizeof key_length) != 0) {
        printf("srt passphrase refused: %s\n", srt_getlasterror_str());
        return false;
    }
    return true;
}

// Why srt_connect failed, for the status.
std::string connect_failure(SRTSOCKET socket)
{
    // The reason belongs to the socket, so it has to be read before the socket is closed;
    // open_caller keeps that order.
    const int reason = srt_getrejectreason(socket);
    switch (reason) {
    case SRT_REJ_BADSECRET: return "wrong passphrase";
    case SRT_REJ_UNSECURE: return "no passphrase on one side";
    case SRT_REJ_TIMEOUT: return "no answer";
    default: return std::string("refused: ") + srt_rejectreason_str(reason);
    }
}

// The sockets of listeners closed on each port (the listener and the callers it had
// accepted). libsrt frees a port only when its collector has removed every socket
// bound to it, a second or two after the close: a listener opened on the port before
// then fails to bind. The next open waits for them instead.
std::mutex closing_mutex;
// Kept outside the objects, since the next listener on a port may belong to a different srt_muxer
// than the one that closed there.
std::map<int, std::vector<SRTSOCKET>> closing_on_port;

// Adds to what the port already holds, because sockets of an earlier close may still be waiting
// for removal.
void note_closing(int port, std::vector<SRTSOCKET> sockets)
{
    std::lock_guard<std::mutex> lock(closing_mutex);
    std::vector<SRTSOCKET>& held = closing_on_port[port];
    held.insert(held.end(), sockets.begin(), sockets.end());
}

// Whether a socket closed on the port is still there to hold it.
bool port_still_closing(int port)
{
    std::lock_guard<std::mutex> lock(closing_mutex);
    auto found = closing_on_port.find(port);
    if (found == closing_on_port.end())
        return false;
    std::vector<SRTSOCKET>& held = found->second;
    // The library reports SRTS_NONEXIST once it has removed a socket; one that is merely closed
    // still counts as holding the port. The loop has no step of its own because erase already
    // returns the next element.
    for (auto it = held.begin(); it != held.end();)
        it = srt_getsockstate(*it) == SRTS_NONEXIST ? held.erase(it) : it + 1;
    if (!held.empty())
        return true;
    // The last socket is gone, so the entry goes too, and the map holds just ports that are still
    // waited for.
    closing_on_port.erase(found);
    return false;
}

// A monotonic clock, so that setting the system time neither shortens nor prolongs the pause
// between binds.
int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Passphrases and stream ids are secrets of the service: only whether one is set is printed.
const char* shown(const std::string& secret) { return secret.empty() ? "" : "***"; }

} // namespace

int parse_srt_caller_url(const std::string& url, srt_caller_url& out)
{
    out = srt_caller_url();
    if (url.empty() || url.compare(0, 6, "srt://") != 0)
        return -2;
    std::string rest = url.substr(6);
    size_t query = rest.find('?');
    if (query != std::string::npos) {
        std::string pieces = rest.substr(query + 1);
        rest.erase(query);
        size_t start = 0;
        // After the last piece, end is the size of the text and start becomes one more, which ends
        // the loop. An empty piece, as in "a&&b", matches neither name.
        while (start <= pieces.size()) {
            size_t end = pieces.find('&', start);
            if (end == std::string::npos)
                end = pieces.size();
            std::string piece = pieces.substr(start, end - start);
            size_t p;
            // 9 and 11 are the lengths of the two names with their '='. Values are taken as
            // written, without percent decoding, and a later piece replaces an earlier one of the
            // same name.
            if ((p = piece.find("streamid=")) != std::string::npos)
                out.streamid = piece.substr(p + 9);
            else if ((p = piece.find("passphrase=")) != std::string::npos)
                out.passphrase = piece.substr(p + 11);
            start = end + 1;
        }
    }
    // The authority ends at the path; user information before its last '@' is not used.
    rest = rest.substr(0, rest.find('/'));
    size_t at = rest.rfind('@');
    if (at != std::string::npos)
        rest.erase(0, at + 1);
    size_t colon = rest.find(':');
    if (colon == std::string::npos)
        return -1;
    out.host = rest.substr(0, colon);
    out.port = rest.substr(colon + 1);
    // The length and digit tests come first because std::stoi throws on text that is not a number
    // or is too large; with them it sees at most 99999.
    const bool port_ok = !out.port.empty() && out.port.size() <= 5 &&
                         out.port.find_first_not_of("0123456789") == std::string::npos &&
                         std::stoi(out.port) >= 1 && std::stoi(out.port) <= 65535;
    return out.host.empty() || !port_ok ? -1 : 0;
}

srt_muxer::srt_muxer() { srt_library_ref(); }

srt_muxer::~srt_muxer()
{
    // Must come before the reference is dropped: the last object's unref cleans up the library,
    // and closing the sockets still needs it.
    close();
    srt_library_unref();
}

int srt_muxer::open(int stream, mode m, const std::string& url, int port)
{
    // Told once per open, not again for each retry of a listener waiting for its port.
    if (!waiting_for_port_ && bind_failures_ == 0)
        puts("srt_muxer::open");
    // Stored before either open runs, since both look up the stream's settings through it.
    id_ = stream;
    return m == listener ? open_listener(port) : open_caller(url);
}

// Makes one attempt and returns; the repetition comes from the caller. While the port is held or a
// pause runs, it returns -1 before any socket is created, so calling it with every chunk costs
// little.
int srt_muxer::open_listener(int port)
{
    const std::string port_text = std::to_string(port);
    // The stream's writer calls again with every chunk while no listener is open: the
    // port is tried once the listener closed before on it is gone, and after a bind
    // that failed, again only after a pause growing up to 30 s; each wait is told once.
    if (port_still_closing(port)) {
        if (!waiting_for_port_.exchange(true))
            printf("srt_server waits for port %s: the listener closed before is still releasing it\n",
                   port_text.c_str());
        return -1;
    }
    // Zero until a bind has failed, so a first open is never held back here.
    if (steady_ms() < next_bind_ms_.load())
        return -1;
    addrinfo hints{};
    // With no host name given, this flag makes getaddrinfo return the wildcard address, so the
    // listener takes callers on every IPv4 interface.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* resolved = nullptr;
    if (getaddrinfo(nullptr, port_text.c_str(), &hints, &resolved) != 0 || !resolved) {
        printf("illegal port number or port is busy.\n\n");
        return -1;
    }
    SRTSOCKET s = srt_create_socket();
    const stream_config& st = stream_settings(id_);
    // The transmission type goes first because setting it resets several other options, latency
    // among them, to the defaults of that type.
    int live = SRTT_LIVE;
    srt_setsockopt(s, 0, SRTO_TRANSTYPE, &live, sizeof live);
    // In milliseconds, for both directions. The unit sends, so the peer latency is the one that
    // gives callers time to have lost packets sent again.
    int latency = int(st.venc_srt_latency);
    srt_setsockopt(s, 0, SRTO_RCVLATENCY, &latency, sizeof latency);
    srt_setsockopt(s, 0, SRTO_PEERLATENCY, &latency, sizeof latency);
    int ttl = int(g_system_config.udp_ttl);
    srt_setsockopt(s, 0, SRTO_IPTTL, &ttl, sizeof ttl);
    // Smaller values leave the library's own bandwidth rule in place. The option takes a 64-bit
    // number of bytes per second, hence the copy into int64_t.
    if (st.venc_srt_max_bandwidth > 1024) {
        printf("SRTO_MAXBW %d\n", int(st.venc_srt_max_bandwidth));
        int64_t bandwidth = int64_t(st.venc_srt_max_bandwidth);
        srt_setsockopt(s, 0, SRTO_MAXBW, &bandwidth, sizeof bandwidth);
    }
    const std::string key = srt_key_setting(id_);
    if (!key.empty() && !set_passphrase(s, key)) {
        srt_close(s);
        freeaddrinfo(resolved);
        return -1;
    }
    // A caller whose passphrase does not match is accepted by the library and
    // closed here before it gets a byte (refusal_of), so that the status can say why.
    int enforced = 0;
    srt_setsockopt(s, 0, SRTO_ENFORCEDENCRYPTION, &enforced, sizeof enforced);
    // Written before the accept thread is created, which is why that thread can read it without a
    // lock.
    listener_keyed_ = !key.empty();
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        listener_refusal_.clear();
    }
    int sender = 1;
    srt_setsockopt(s, 0, SRTO_SENDER, &sender, sizeof sender);
    if (srt_bind(s, resolved->ai_addr, int(resolved->ai_addrlen)) == SRT_ERROR) {
        if (bind_failures_ == 0)
            printf("srt_bind error %s\n", srt_getlasterror_str());
        srt_close(s);
        freeaddrinfo(resolved);
        const int failures = ++bind_failures_;
        // The pause doubles with each failure: 1, 2, 4, 8 and 16 s, then 32 s cut to 30 s. Capping
        // the shift at 5 keeps the value from overflowing however many failures follow.
        next_bind_ms_ = steady_ms() + std::min<int64_t>(30000, int64_t(1000) << std::min(failures - 1, 5));
        return -1;
    }
    freeaddrinfo(resolved);
    // A successful bind ends both kinds of waiting, so the next trouble with the port is printed
    // again and starts from the shortest pause.
    bind_failures_ = 0;
    waiting_for_port_ = false;
    printf("srt_server is ready at port: %s\n", port_text.c_str());
    if (srt_listen(s, 10) == SRT_ERROR) {
        srt_close(s);
        printf("srt_listen error%s\n", srt_getlasterror_str());
        return -1;
    }
    // These are set before the thread starts: it reads listener_ once at its beginning and would
    // leave its loop at once if running_ were still false.
    listener_ = s;
    listener_port_ = port;
    running_ = true;
    try {
        accept_thread_ = std::make_shared<boost::thread>(&srt_muxer::accept_thread, this);
    } catch (const boost::thread_resource_error&) {
        printf("srt(%d) accept thread not started\n", id_.load());
        // The object already counts as listening here, so the ordinary close() releases the socket
        // and notes the port.
        close();
        return -1;
    }
    return 0;
}

// Runs until srt_accept fails, which is how close() ends it: closing the listening socket wakes
// the blocked call with an error.
void srt_muxer::accept_thread()
{
    thread_register("srt_accept");
    // A local copy, because close() sets listener_ to 0 while this thread may still be in its
    // loop.
    const SRTSOCKET server = listener_;
    while (running_) {
        sockaddr_storage peer{};
        int peer_length = sizeof peer;
        SRTSOCKET client = srt_accept(server, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (client == SRT_INVALID_SOCK) {
            printf("accept: %s, server:%d\n", srt_getlasterror_str(), int(server));
            break;
        }
        // The numeric flags keep this from asking a name server, which could hold up the next
        // caller. Both texts stay empty if the conversion fails.
        char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), socklen_t(peer_length), host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
        // Checked before the socket enters clients_, since write() may send to it from that moment
        // on.
        const std::string refusal = refusal_of(client);
        if (!refusal.empty()) {
            printf("srt caller %s:%s refused: %s\n", host, port, refusal.c_str());
            srt_close(client);
            std::lock_guard<std::mutex> lock(status_mutex_);
            listener_refusal_ = std::string(host) + ":" + port + ": " + refusal;
            continue;
        }
        printf("new connection: %s:%s\n", host, port);
        std::lock_guard<std::recursive_mutex> lock(clients_mutex_);
        clients_.insert(client);
    }
    thread_unregister(0);
}

// With a passphrase on the listener, nothing but a secured state passes. Without one, the caller
// must not have brought any either.
std::string srt_muxer::refusal_of(int socket) const
{
    int state = SRT_KM_S_UNSECURED, received = SRT_KM_S_UNSECURED;
    int length = sizeof state;
    srt_getsockflag(socket, SRTO_KMSTATE, &state, &length);
    // The length goes in as the buffer size and comes back as the size written, so it is set again
    // for the second query.
    length = sizeof received;
    srt_getsockflag(socket, SRTO_RCVKMSTATE, &received, &length);
    if (listener_keyed_) {
        if (state == SRT_KM_S_SECURED)
            return std::string();
        return state == SRT_KM_S_BADSECRET ? "wrong passphrase" : "no passphrase";
    }
    if (state == SRT_KM_S_UNSECURED && received == SRT_KM_S_UNSECURED)
        return std::string();
    return "a passphrase, where the unit has none";
}

void srt_muxer::set_caller_status(const std::string& text)
{
    std::lock_guard<std::mutex> lock(status_mutex_);
    caller_status_ = text;
}

// The two mutexes are taken one after the other, never together; the other methods do the same, so
// their order cannot cause a deadlock. A result may read "listening, 1 caller; refused host:port:
// no passphrase".
std::string srt_muxer::status() const
{
    if (listener_ != 0) {
        size_t callers = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(clients_mutex_);
            callers = clients_.size();
        }
        std::lock_guard<std::mutex> lock(status_mutex_);
        std::string text = "listening, " + std::to_string(callers) + (callers == 1 ? " caller" : " callers");
        return listener_refusal_.empty() ? text : text + "; refused " + listener_refusal_;
    }
    // The connected state is tested first, so the text left by an earlier failed attempt is not
    // shown while the connection stands.
    if (caller_state_ == 0)
        return "connected";
    std::lock_guard<std::mutex> lock(status_mutex_);
    return caller_status_;
}

// Each failure leaves its reason in caller_status_ and releases what was acquired up to there;
// caller_ is set only after the connection is made.
int srt_muxer::open_caller(const std::string& url)
{
    srt_caller_url parts;
    int parsed = parse_srt_caller_url(url, parts);
    if (parsed == -2) {
        if (!url.empty())
            printf("srt url(%s) is error\n", loggable_url(url).c_str());
        set_caller_status("not an srt:// URL");
        return -1;
    }
    // A passphrase in the URL wins; the stream's own key setting is used when the URL has none.
    if (parts.passphrase.empty())
        parts.passphrase = srt_key_setting(id_);
    if (parsed != 0) {
        set_caller_status("no host and port (1-65535) in the URL");
        return -1;
    }
    printf("srt begin push %s:%s, streamid=%s, passphrase=%s\n", parts.host.c_str(), parts.port.c_str(),
           shown(parts.streamid), shown(parts.passphrase));
    SRTSOCKET s = srt_create_socket();
    int live = SRTT_LIVE;
    srt_setsockopt(s, 0, SRTO_TRANSTYPE, &live, sizeof live);
    if (!parts.streamid.empty())
        srt_setsockopt(s, 0, SRTO_STREAMID, parts.streamid.data(), int(parts.streamid.size()));
    if (!parts.passphrase.empty() && !set_passphrase(s, parts.passphrase)) {
        srt_close(s);
        set_caller_status("passphrase refused (10 to 79 characters)");
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* resolved = nullptr;
    if (getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &resolved) != 0 || !resolved) {
        srt_close(s);
        printf("incorrect server/peer address. %s:%s\n", parts.host.c_str(), parts.port.c_str());
        set_caller_status("server name not resolved");
        return -1;
    }
    // The socket is in the library's default blocking mode, so this call holds the thread until
    // the handshake succeeds, is refused or times out.
    int connected = srt_connect(s, resolved->ai_addr, int(resolved->ai_addrlen));
    freeaddrinfo(resolved);
    if (connected == SRT_ERROR) {
        printf("connect: %s\n", srt_getlasterror_str());
        set_caller_status(connect_failure(s));
        srt_close(s);
        return -1;
    }
    caller_ = s;
    caller_state_ = 0;
    printf("srt push %s:%s ok\n", parts.host.c_str(), parts.port.c_str());
    return 0;
}

namespace {
// How long the library may hold a message before it drops it unsent: no limit by
// default, since a live-mode socket already drops what comes too late for the
// receiver's latency, and a local limit only loses packets on a busy machine.
std::atomic<int> message_ttl_ms{-1};
} // namespace

// Holds for every object in the process, from its next send on. Any negative value becomes -1, the
// library's sign for no limit.
void srt_muxer::set_message_ttl_ms(int ttl_ms) { message_ttl_ms.store(ttl_ms < 0 ? -1 : ttl_ms); }

// Cuts the data into messages of 1316 bytes, which is seven 188-byte MPEG-TS packets: 3000 bytes
// go out as 1316, 1316 and 368. The first failure ends the call, and the rest of the data is not
// sent.
int srt_muxer::send_to(int socket, const uint8_t* data, int length)
{
    const int ttl = message_ttl_ms.load();
    for (int offset = 0; offset < length; offset += message_bytes) {
        int size = length - offset < message_bytes ? length - offset : message_bytes;
        if (srt_sendmsg(socket, reinterpret_cast<const char*>(data + offset), size, ttl, 0) == SRT_ERROR) {
            puts("srt_sendmsg failed!");
            // The exchange lets only the first failure after a connection write the text; later
            // ones find the state at -1 already.
            if (socket == caller_ && caller_state_.exchange(-1) == 0)
                set_caller_status("connection lost");
            caller_state_ = -1;
            return -1;
        }
    }
    return 0;
}

// Which role is open is told by listener_: with none, the data goes to the caller socket, or -2 is
// returned when that is missing too.
int srt_muxer::write(const uint8_t* data, int length)
{
    if (listener_ == 0) {
        int socket = caller_;
        return socket != 0 ? send_to(socket, data, length) : -2;
    }
    if (!running_)
        return -2;
    // Sending from a copy leaves the mutex free, so a slow send does not keep the accept thread
    // from adding a caller.
    std::vector<int> copy;
    {
        std::lock_guard<std::recursive_mutex> lock(clients_mutex_);
        copy.assign(clients_.begin(), clients_.end());
    }
    for (int client : copy) {
        SRT_SOCKSTATUS status = srt_getsockstate(client);
        if (status == SRTS_CONNECTED) {
            if (send_to(client, data, length) != 0)
                return -1;
        } else if (status == SRTS_BROKEN || status == SRTS_CLOSED || status == SRTS_NONEXIST) {
            // The library has given this connection up: closing it releases the socket, and the
            // erase keeps the next chunk from trying it. A socket in some other state stays in the
            // set and just misses this chunk.
            srt_close(client);
            std::lock_guard<std::recursive_mutex> lock(clients_mutex_);
            clients_.erase(client);
        }
    }
    return 0;
}

void srt_muxer::close()
{
    // The exchange hands the socket to one call only, so a second close() finds 0 and skips this
    // part.
    int server = listener_.exchange(0);
    if (server != 0) {
        // Closed before the join, because the accept thread sits in srt_accept until its socket
        // goes. The join waits 2 s at most and otherwise carries on with a message.
        srt_close(server);
        running_ = false;
        if (accept_thread_ && accept_thread_->joinable() &&
            !accept_thread_->timed_join(boost::posix_time::milliseconds(2000)))
            printf("srt(%d) thread is running\n", id_.load());
        // Taken after the join, so that a caller accepted at the last moment is closed as well.
        std::vector<int> copy;
        {
            std::lock_guard<std::recursive_mutex> lock(clients_mutex_);
            copy.assign(clients_.begin(), clients_.end());
        }
        for (int client : copy) {
            srt_close(client);
            std::lock_guard<std::recursive_mutex> lock(clients_mutex_);
            clients_.erase(client);
        }
        // Accepted sockets share the listener's port, so all of them count when the next open asks
        // whether the port is free.
        copy.push_back(server);
        note_closing(listener_port_, copy);
    }
    int pushing = caller_.exchange(0);
    if (pushing != 0) {
        srt_close(pushing);
        caller_state_ = -1;
    }
}

// A caller that has gone is counted until the next write() notices it and takes it out.
size_t srt_muxer::client_count()
{
    std::lock_guard<std::recursive_mutex> lock(clients_mutex_);
    return clients_.size();
}
