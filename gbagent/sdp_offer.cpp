#include "gbagent/sdp_offer.h"

#include "gbagent/agent_log.h"

#include <osipparser2/sdp_message.h>

#include <arpa/inet.h>

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// A port or payload number; 0 for text that is not a number in range. A port may
// be followed by its count ("5000/2"); anything else after the digits, a sign or
// a space makes it no number.
int number_of(const char* text, int limit)
{
    if (!text || *text < '0' || *text > '9')
        return 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if ((*end != '\0' && *end != '/') || value < 0 || value > limit)
        return 0;
    return static_cast<int>(value);
}

// A dotted IPv4 address in host order; 0 for anything else (999.1.1.1, a name,
// an IPv6 address), which no media can be sent to.
uint32_t address_of(const char* text)
{
    in_addr address{};
    if (!text || inet_pton(AF_INET, text, &address) != 1)
        return 0;
    return ntohl(address.s_addr);
}

int media_index(sdp_message_t* sdp, const char* kind)
{
    for (int i = 0; !osip_list_eol(&sdp->m_medias, i); ++i) {
        const char* media = sdp_message_m_media_get(sdp, i);
        if (media && std::strcmp(media, kind) == 0)
            return i;
    }
    return -1;
}

// Logs the media's attributes up to the first whose value contains `needle`, and
// returns that value (null when none does).
const char* scan_attributes(sdp_message_t* sdp, int m, const char* needle)
{
    for (int a = 0; sdp_message_attribute_get(sdp, m, a); ++a) {
        const char* field = sdp_message_a_att_field_get(sdp, m, a);
        const char* value = sdp_message_a_att_value_get(sdp, m, a);
        if (!field || !value)
            continue;
        log_info("%s : %s", field, value);
        if (std::strstr(value, needle))
            return value;
    }
    return nullptr;
}

// The payload number in front of `name` in an attribute value such as "8 PCMA/8000".
void scan_payload(sdp_message_t* sdp, int m, const char* name, int& payload)
{
    if (const char* value = scan_attributes(sdp, m, name))
        payload = number_of(value, 127);
}

// A payload type as the offer wrote it on its m= line or in an rtpmap: a number
// 0-127 in its shortest form (the answer repeats it as it was offered); -1 for
// anything else.
int payload_number(const std::string& text)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int value = std::atoi(text.c_str());
    return value <= 127 && std::to_string(value) == text ? value : -1;
}

// Whether an rtpmap encoding ("PS/90000", "ps/90000/1") is the program stream
// at its 90 kHz clock.
bool is_program_stream(const std::string& encoding)
{
    if (encoding.size() < 8 || strncasecmp(encoding.c_str(), "PS/90000", 8) != 0)
        return false;
    return encoding.size() == 8 || encoding[8] == '/';
}

// The payload type that the media line at m offers PS on: the first of its
// formats, in the offer's order, that is a dynamic number (96-127) whose rtpmap
// lines all name PS/90000, or 96 without any rtpmap (GB28181 gives PS the
// number 96). A static number keeps its own meaning (8 stays PCMA whatever an
// rtpmap says), and an rtpmap of a number the line does not list offers
// nothing. 0 when the line offers no PS.
int program_stream_payload(sdp_message_t* sdp, int m)
{
    for (int f = 0; const char* format = sdp_message_m_payload_get(sdp, m, f); ++f) {
        const int number = payload_number(format);
        if (number < 96)
            continue;
        int maps = 0, ps_maps = 0;
        for (int a = 0; sdp_message_attribute_get(sdp, m, a); ++a) {
            const char* field = sdp_message_a_att_field_get(sdp, m, a);
            const char* value = sdp_message_a_att_value_get(sdp, m, a);
            if (!field || !value || strcasecmp(field, "rtpmap") != 0)
                continue;
            const std::string text = value;
            const size_t space = text.find(' ');
            if (space == std::string::npos || payload_number(text.substr(0, space)) != number)
                continue;
            ++maps;
            const size_t encoding = text.find_first_not_of(' ', space);
            ps_maps += encoding != std::string::npos && is_program_stream(text.substr(encoding)) ? 1 : 0;
        }
        if (maps == 0 ? number == 96 : ps_maps == maps)
            return number;
    }
    return 0;
}

// Text of the offer that the answer repeats (a media name, a transport, a
// format): one short token of letters, digits and . _ / + -.
bool answer_token(const char* text)
{
    if (!text || !*text || std::strlen(text) > 32)
        return false;
    for (const char* c = text; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr("._/+-", *c))
            return false;
    return true;
}

// The answer's line for an offered stream it refuses (RFC 3264 6: the same
// media and transport, port 0, a format of the offer's); false when the offer's
// line cannot be repeated safely.
bool refused_line(sdp_message_t* sdp, int m, std::string& out)
{
    const char* media = sdp_message_m_media_get(sdp, m);
    const char* proto = sdp_message_m_proto_get(sdp, m);
    const char* format = sdp_message_m_payload_get(sdp, m, 0);
    if (!answer_token(media) || !answer_token(proto) || !answer_token(format))
        return false;
    out += std::string("m=") + media + " 0 " + proto + " " + format + "\r\n";
    return true;
}

} // namespace

// GB28181 offers carry y= (SSRC) and f= (media format) lines that the SDP parser
// does not know: they are left out before parsing, the first y= line's value kept
// in `ssrc`. Every kept line ends in CRLF, and an offer with a stray CR or NUL
// inside a line gives no text at all: the parser can run past the end of a last
// line that ends otherwise.
static std::string known_lines(const std::string& text, std::string& ssrc, bool& has_ssrc)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos)
            return std::string();
        if (line.compare(0, 2, "y=") == 0 && !has_ssrc) {
            has_ssrc = true;
            ssrc = line.substr(2);
        }
        if (line.compare(0, 2, "y=") != 0 && line.compare(0, 2, "f=") != 0 && !line.empty())
            out += line + "\r\n";
        at = next;
    }
    return out;
}

bool read_offered_ssrc(const std::string& value, uint32_t& ssrc)
{
    if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long number = std::strtoull(value.c_str(), nullptr, 10);
    if (number > 0xFFFFFFFFull)
        return false;
    ssrc = static_cast<uint32_t>(number);
    return true;
}

bool read_sdp_offer(const std::string& text, sip_session& record)
{
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0)
        return false;
    std::string ssrc;
    bool has_ssrc = false;
    if (sdp_message_parse(sdp, known_lines(text, ssrc, has_ssrc).c_str()) != 0) {
        sdp_message_free(sdp);
        return false;
    }
    // The platform tells its streams apart by the SSRC it offered; one that is no
    // 32-bit decimal number names none, and the session makes its own.
    if (has_ssrc && read_offered_ssrc(ssrc, record.ssrc)) {
        record.ssrc_text = ssrc;
        log_info("ssrc: %s", ssrc.c_str());
    } else if (has_ssrc) {
        log_info("y= line that is no SSRC ignored");
    }
    // Media goes to the connection address of the video stream (RFC 4566: the
    // stream's own c= line, else the session's); an offer without any c= line is
    // read from its origin line, as platforms that leave c= out expect.
    const int video = media_index(sdp, "video");
    const char* connection = video >= 0 ? sdp_message_c_addr_get(sdp, video, 0) : nullptr;
    if (!connection)
        connection = sdp_message_c_addr_get(sdp, -1, 0);
    const char* destination = connection ? connection : sdp_message_o_addr_get(sdp);
    if (destination) {
        record.remote_ip = address_of(destination);
        log_info("remote ip: %s", destination);
    }
    int audio = media_index(sdp, "audio");
    if (audio >= 0) {
        const char* port = sdp_message_m_port_get(sdp, audio);
        record.remote_audio_port = number_of(port, 65535);
        scan_payload(sdp, audio, " PCMA", record.audio_payload_type);
        log_info("amedia:%s port:%s", sdp_message_m_media_get(sdp, audio), port ? port : "");
    }
    if (video >= 0) {
        const char* port = sdp_message_m_port_get(sdp, video);
        record.remote_video_port = number_of(port, 65535);
        record.video_payload_type = program_stream_payload(sdp, video);
        log_info("vmedia:%s port:%s", sdp_message_m_media_get(sdp, video), port ? port : "");
        if (scan_attributes(sdp, video, "passive"))
            record.tcp = 1;
        log_info("vmedia:%s port:%s", sdp_message_m_media_get(sdp, video), port ? port : "");
        for (int b = 0; sdp_message_bandwidth_get(sdp, video, b); ++b) {
            const char* type = sdp_message_b_bwtype_get(sdp, video, b);
            const char* value = sdp_message_b_bandwidth_get(sdp, video, b);
            log_info("%s : %s", type ? type : "", value ? value : "");
        }
    }
    // Every other stream of the offer is refused in its own place in the answer.
    bool repeatable = true;
    for (int m = 0; repeatable && !osip_list_eol(&sdp->m_medias, m); ++m)
        if (m != video)
            repeatable = refused_line(sdp, m, m < video ? record.refused_before : record.refused_after);
    sdp_message_free(sdp);
    if (!repeatable)
        log_info("offer with a media line that cannot be answered");
    return repeatable;
}

const char* offer_refusal(const sip_session& record)
{
    if (record.remote_video_port <= 0 || record.remote_video_port > 65535)
        return "no video stream with a usable port";
    if (record.remote_ip == 0)
        return "no usable IPv4 address";
    if (record.video_payload_type == 0)
        return "no PS payload type offered on the video stream";
    return nullptr;
}
