// The maintenance routes: the version and status documents, the clock route, the
// diagnostic route's allowlists, and that unbuilt work is refused, not reported done.
#include "tests/webapi/webapi_fixture.h"

#include "core/settings.h"
#include "network/modem.h"
#include "network/modem_port.h"
#include "platform/os/shell.h"
#include "tests/network/fake_modem.h"
#include "web/api_maintenance.h"
#include "web/http_service.h"

namespace {

class maintenance : public webapi_fixture {
protected:
    shell_recorder shell;
};

TEST_F(maintenance, version_document)
{
    api_reply reply = call(api_get_version, {});
    EXPECT_EQ(reply.first, "text/xml");
    EXPECT_EQ(reply.second, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<version>\r\n1.77</version>\r\n");
}

TEST_F(maintenance, status_document_holds_every_section)
{
    g_group_config[1].stream[2].venc_framerate = 60;
    g_group_config[1].stream[2].venc_ts_muxrate = 0;
    g_group_config[1].stream[2].venc_bitrate = 4321;
    g_system_config.rtp_multicast = 3;
    g_group_config[0].stream[0].multicast_enable = 1;
    api_reply reply = call(api_get_status, {});
    const std::string& body = reply.second;
    EXPECT_EQ(reply.first, "text/xml");
    for (const char* part :
         {"<status>\r\n<version>1.77</version>", "<disk>\r\n<exist>0</exist>\r\n<unformat>0</unformat>\r\n</disk>",
          "<g4>\r\n<dev_exist>0</dev_exist>\r\n</g4>", "<wifi>\r\n<dev_exist>0</dev_exist>\r\n</wifi>",
          "<ai id='3'>", "<vi id='3'>", "<venc id='3'>", "<bitrate>4321</bitrate>", "<framerate>60</framerate>",
          "<multicast_url0>ptl://@", "<user>\r\n<ts0>0</ts0>\r\n<flv0>0</flv0>\r\n<pri0>0</pri0>\r\n<web>0</web>\r\n"
                                     "<rtsp>0</rtsp>\r\n</user>\r\n</status>\r\n"})
        EXPECT_NE(body.find(part), std::string::npos) << part;
}

// The status document reads what the modem step cached: a silent modem cannot hold the
// request up, and what the request found missing is asked by the next step.
TEST_F(maintenance, status_never_talks_to_the_modem)
{
    fake_modem modem; // silent until scripted
    ASSERT_FALSE(modem.port().empty());
    set_modem_port_path("/dev/ttyUSB1", modem.port());
    g_system_config.g4_dev_exist = 1;
    g_system_config.g4_enable = 0;
    g_system_config.g4_type = 11;
    std::string body = call(api_get_status, {}).second;
    EXPECT_NE(body.find("<module>unknown</module>"), std::string::npos) << body;
    EXPECT_NE(body.find("<imei>unkown</imei>"), std::string::npos) << body;

    modem.on("ATI", {{"Model: FM150-AE\r\n\r\nOK\r\n"}, 0});
    modem.on("AT+GSN", {{"\r\n867530041234567\r\n\r\nOK\r\n"}, 0});
    g4_poll(); // the timer thread's step
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"ATI", "AT+GSN"})) << "only the step asked the modem";
    body = call(api_get_status, {}).second;
    EXPECT_NE(body.find("<module>FM150-AE</module>"), std::string::npos) << body;
    EXPECT_NE(body.find("<imei>867530041234567</imei>"), std::string::npos) << body;
    set_modem_port_path("/dev/ttyUSB1", "");
}

TEST_F(maintenance, serial_commands_are_learned_one_slot_at_a_time)
{
    struct study_case {
        api_params params;
        std::string reply;
    };
    const std::string studying = "succeed\ntty_cmd: stored nothing, is studying";
    const std::vector<study_case> cases = {
        {{{"tty_cmd", "2"}, {"index", "5"}}, "failed\ntty_cmd: refused: slot 5 is not the one being learned"},
        {{{"tty_cmd", "1"}, {"index", "5"}}, "succeed"},      // the answer to a start is not reported
        {{{"tty_cmd", "2"}, {"index", "5"}}, studying},
        {{{"tty_cmd", "2"}, {"index", "6"}}, "failed\ntty_cmd: refused: slot 6 is not the one being learned"},
        // Above 19 (no such slot): slot 0.
        {{{"tty_cmd", "2"}, {"index", "25"}}, "failed\ntty_cmd: refused: slot 0 is not the one being learned"},
        {{{"tty_cmd", "2"}, {"index", "20"}}, "failed\ntty_cmd: refused: slot 0 is not the one being learned"},
        {{{"tty_cmd", "7"}, {"index", "5"}}, "succeed"},      // other types: the answer is not used
        {{{"tty_cmd", "2"}, {"index", "5"}}, studying},
        {{{"tty_cmd", "1"}, {"index", "25"}}, "succeed"},     // learning slot 0 now
        {{{"tty_cmd", "2"}, {"index", "0"}}, studying},
    };
    for (const study_case& c : cases) {
        api_reply reply = call(api_set_misc, c.params);
        EXPECT_EQ(reply.second, c.reply) << c.params.back().second << " " << c.params.front().second;
    }
    // The clock and the serial command in one request: both act, under one first line.
    EXPECT_EQ(call(api_set_misc, {{"sync_time", "1700000000"}, {"tty_cmd", "2"}, {"index", "0"}}).second, studying);
    EXPECT_FALSE(shell.calls().empty());
}

TEST_F(maintenance, set_time_only_for_plausible_times)
{
    EXPECT_EQ(call(api_set_misc, {{"sync_time", "1000000000"}}).second, "succeed");
    EXPECT_TRUE(shell.calls().empty());
    EXPECT_EQ(call(api_set_misc, {{"sync_time", "1700000000"}}).second, "succeed");
    EXPECT_FALSE(shell.calls().empty());
}

TEST_F(maintenance, set_time_past_2038_only_where_time_t_holds_it)
{
    // On the unit's 32-bit CPU time_t ends in January 2038: the clock is left alone.
    EXPECT_EQ(call(api_set_misc, {{"sync_time", "3000000000"}}).second, "succeed");
    EXPECT_EQ(shell.calls().empty(), sizeof(time_t) < 8);
}

TEST_F(maintenance, debug_runs_no_shell_with_outside_text)
{
    struct debug_case {
        api_params params;
        size_t calls;
    };
    const std::vector<debug_case> cases = {
        {{{"cmd", "uptime"}}, 0},
        {{{"cmd", "ping 8.8.8.8; reboot"}}, 0},
        {{{"cmd", "ping $(reboot)"}}, 0},
        {{{"cmd", "cat"}, {"file", "/nodu/nodu.ini"}}, 0},
        {{{"cmd", "ping"}}, 1},
        {{{"cmd", "ping example.com"}}, 1},
        {{{"cmd", "dmesg"}}, 1},
    };
    for (const auto& c : cases) {
        size_t before = shell.calls().size();
        api_reply reply = call(api_debug, c.params);
        EXPECT_EQ(reply.first, "text/txt");
        EXPECT_EQ(shell.calls().size() - before, c.calls) << c.params[0].second;
    }
    call(api_debug, {{"cmd", "ping example.com"}});
    ASSERT_FALSE(shell.calls().empty());
    EXPECT_EQ(shell.calls().back().how, shell_call::form::exec_read);
    EXPECT_EQ(shell.calls().back().text, "ping example.com -w 1 -W 1 -c 1");
}

} // namespace
