// One GB28181 agent logged on to a platform played by the test on loopback (a
// UDP socket): requests built and sent to the agent, its answers and requests
// read back, its own requests answered as a platform would.
#pragma once

#include "gbagent/manager.h"
#include "loopback_peer.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace agent_test {

inline constexpr const char* device = "34020000001320000001";
inline constexpr const char* platform = "34020000002000000001";

inline int status_of(const std::string& message)
{
    if (message.compare(0, 8, "SIP/2.0 ") != 0)
        return 0;
    return std::atoi(message.c_str() + 8);
}

inline std::string header(const std::string& message, const std::string& name)
{
    std::smatch m;
    std::regex line("(^|\r\n)" + name + ":[ ]*([^\r\n]*)", std::regex::icase);
    return std::regex_search(message, m, line) ? m[2].str() : std::string();
}

inline std::string body_of(const std::string& message)
{
    size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : message.substr(at + 4);
}

// One agent logged on to a platform socket on loopback.
class agent_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string port = std::to_string(platform_socket.port());
        ASSERT_EQ(agent.logon("127.0.0.1", port.c_str(), platform, device, "secret"), 0);
        device_port = agent.sip().ua().local_port();
        ASSERT_GT(device_port, 0);
    }
    void TearDown() override { agent.logout(); }

    // A request from the platform socket (or another one) to the device.
    std::string request(const std::string& method, const std::string& body = "", const std::string& extra = "",
                        const std::string& to_user = device, const std::string& from_user = platform)
    {
        ++cseq;
        std::string text = method + " sip:" + to_user + "@127.0.0.1:" + std::to_string(device_port) + " SIP/2.0\r\n";
        text += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(platform_socket.port()) + ";rport;branch=z9hG4bKt" +
                std::to_string(cseq) + "\r\n";
        text += "From: <sip:" + from_user + "@127.0.0.1>;tag=p" + std::to_string(cseq) + "\r\n";
        text += "To: <sip:" + to_user + "@127.0.0.1>\r\n";
        text += "Call-ID: call" + std::to_string(cseq) + "\r\n";
        text += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra;
        if (!body.empty())
            text += "Content-Type: Application/MANSCDP+xml\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return text;
    }
    // The next message from the device that is not a REGISTER of its own
    // (answered with register_status, else never). The device's other requests
    // are answered as a platform would, and their repeats are left out.
    bool next_message(std::string& out, int timeout_ms = 5000)
    {
        while (platform_socket.receive(out, timeout_ms)) {
            const bool registering = out.compare(0, 9, "REGISTER ") == 0;
            if (registering && register_status == 0)
                continue;
            if (status_of(out) == 0) {
                std::string ok = registering ? "SIP/2.0 " + std::to_string(register_status) + " Refused\r\n"
                                             : "SIP/2.0 200 OK\r\n";
                for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
                    ok += std::string(name) + ": " + header(out, name) + "\r\n";
                platform_socket.send_to(ok + "Content-Length: 0\r\n\r\n", device_port);
                if (registering || !seen_requests.insert(header(out, "Call-ID")).second)
                    continue;
            }
            return true;
        }
        return false;
    }
    std::set<std::string> seen_requests;
    // Sends text and returns the status of the answer to it, 0 when the device
    // answered nothing: an OPTIONS sent behind it is answered after anything the
    // device had to say to the first, on the same event thread.
    int exchange(const std::string& text, std::vector<std::string>* others = nullptr)
    {
        const std::string sent_cseq = header(text, "CSeq");
        platform_socket.send_to(text, device_port);
        const std::string probe = request("OPTIONS");
        const std::string probe_cseq = std::to_string(cseq) + " OPTIONS";
        platform_socket.send_to(probe, device_port);
        int status = 0;
        std::string got;
        while (next_message(got)) {
            if (header(got, "CSeq") == probe_cseq)
                return status;
            if (status_of(got) && !status && header(got, "CSeq") == sent_cseq)
                status = status_of(got);
            else if (others)
                others->push_back(got);
        }
        ADD_FAILURE() << "the device stopped answering";
        return -1;
    }

    udp_peer platform_socket;
    manager agent;
    int device_port = 0;
    int cseq = 0;
    int register_status = 0;
};

// An SDP offer of PS over RTP/AVP to 127.0.0.1:port, with extra lines and a y= line.
inline std::string offer(int port, const std::string& extra, const std::string& y_line = "y=0100000001\r\n")
{
    return "v=0\r\no=" + std::string(device) + " 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video " + std::to_string(port) + " RTP/AVP 98 96\r\na=recvonly\r\na=rtpmap:98 PS/90000\r\n"
           "a=rtpmap:96 H264/90000\r\n" + extra + y_line;
}

// A request's MANSCDP body type made SDP.
inline std::string sdp_request(std::string text)
{
    return std::regex_replace(text, std::regex("Application/MANSCDP\\+xml"), "application/sdp");
}

} // namespace agent_test
