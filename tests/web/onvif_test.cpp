// The ONVIF services called directly: request-field extraction, the dispatch order,
// every reply well-formed for xmllint (values holding & < > and long names too), the
// media profiles from the settings, the changing operations behind credentials
// (WS-Security UsernameToken digest or clear, replays and stale tokens refused), and
// the WS-Discovery and LAN finder texts and records.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/settings.h"
#include "network/iface_query.h"
#include "tests/support/unit_process.h"
#include "tests/webapi/webapi_fixture.h"
#include "web/lan_finder.h"
#include "web/onvif_device.h"
#include "web/onvif_media.h"
#include "web/onvif_service.h"
#include "web/onvif_soap.h"
#include "web/onvif_wsse.h"
#include "web/ws_discovery.h"

namespace {

// Both arguments are pasted in as raw markup, with no escaping, so a case can put an operation
// name in the header or broken nesting in the body on purpose. A caller that wants a literal & or
// < in a value has to write it as an entity.
std::string envelope(const std::string& body, const std::string& header = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\""
           " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"><s:Header>" +
           header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// A UsernameToken as the onvif npm client writes it (unprefixed elements).
std::string username_token(const std::string& user, const std::string& password, const std::string& nonce,
                           time_t created_at, bool digest = true)
{
    // The text is 24 characters plus the terminating zero, so 32 bytes hold it for any four-digit
    // year. gmtime_r is used because the trailing Z declares UTC; local time would make the token
    // look hours old or early.
    char created[32];
    struct tm tm {};
    gmtime_r(&created_at, &tm);
    strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    // The digest covers the raw nonce bytes and this exact created text. The same two values
    // therefore have to go into the element below, the nonce in base64 only there; a change to one
    // side alone makes a correct password fail.
    std::string sent = digest ? onvif_password_digest(nonce, created, password) : password;
    const char* type = digest ? "PasswordDigest" : "PasswordText";
    // Security sets a default namespace, and Created carries an xmlns attribute of its own, so the
    // service must find these elements without a prefix and with attributes in the tag. The s:
    // prefix of mustUnderstand is resolved by the declaration in envelope().
    return "<Security s:mustUnderstand=\"1\" xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken><Username>" +
           user + "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
                  "oasis-200401-wss-username-token-profile-1.0#" +
           type + "\">" + sent + "</Password><Nonce EncodingType=\"x#Base64Binary\">" + base64_encode(nonce) +
           "</Nonce><Created xmlns=\"u\">" + created + "</Created></UsernameToken></Security>";
}

// Pipes the text to xmllint on its standard input, which is what "-" selects. Only syntax is
// checked, no schema. When why is given it is overwritten on success too, so it holds the output
// of the latest call.
bool well_formed(const std::string& xml, std::string* why = nullptr)
{
    unit_support::command_result r = unit_support::run_command({"xmllint", "--noout", "-"}, xml);
    if (why)
        *why = r.output;
    return r.status == 0;
}

// Looks for one command among those recorded, as a whole string and not a part. It suits cases
// where other commands may have run as well; a test that must exclude those compares the whole of
// shell.texts() instead.
bool ran(const shell_recorder& shell, const std::string& command)
{
    for (const std::string& text : shell.texts())
        if (text == command)
            return true;
    return false;
}

// Gives each test a known starting state in the global settings and a short way to send requests.
// Two records tell what a request did: actions is emptied by serve() on each call, while shell
// keeps growing until a test clears it, so a test clears shell before it checks the whole list.
class onvif_test : public webapi_fixture {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, so that the values below are the ones a test starts
        // from. The password set here is the one the token cases must hash or send.
        webapi_fixture::SetUp();
        g_system_config.onvif_enable = 1;
        set_settings_text(g_system_config.html_password, "s3cr3t");
        for (auto& group : g_group_config)
            for (auto& stream : group.stream) {
                // All streams start switched off, so a profile in a reply can only come from a
                // channel the test itself enabled.
                stream.venc_enable.store(0);
                stream.rtsp_enable.store(0);
            }
    }

    // The reply of one service path (device, Media or imaging) to body.
    std::string serve(const std::string& path, const std::string& body, const std::string& user = "")
    {
        // Clearing here makes actions describe this request alone. A test can send the same change
        // twice and expect one save after the first call and an empty list after the second.
        actions.clear();
        http_reply reply;
        http_params params;
        // The request text travels as a parameter named xml. An empty body leaves the parameter
        // out entirely, which is how a request without any text is simulated.
        if (!body.empty())
            params.push_back({"xml", body});
        // Any path other than device and media, such as the "other" used by the tests, goes to
        // other_service, so a mistyped path does not fail here but is answered by that handler.
        auto handler = path == "device" ? &onvif_service::device_service
                       : path == "media" ? &onvif_service::media_service
                                         : &onvif_service::other_service;
        // A new service object is made for each request. Anything that must be remembered between
        // requests, such as the nonces already used, therefore has to live outside the object.
        onvif_service service(nullptr, nullptr); // no connection: refusals come back as faults
        EXPECT_TRUE((service.*handler)(http_route_request{"/onvif/x", params, user, "", 1, 8086, 0xC0A801A8}, // 192.168.1.168
                                       reply));
        // The type is checked only for a reply with text, because the service leaves the reply
        // empty when ONVIF is off. The handler must still return true then, as the expectation
        // above applies to every call.
        if (!reply.second.empty()) {
            EXPECT_EQ(reply.first, "application/soap+xml; charset=utf-8");
        }
        return reply.second;
    }

    // Switches a channel on by its flat number, four streams to a group: channel 5 is 5 / 4 = 1
    // and 5 % 4 = 1, so group 1, stream 1. The same number appears in the profile and encoder
    // tokens.
    void enable_channel(int channel, int width = 1280, int height = 720, int fps = 25)
    {
        stream_config& s = g_group_config[channel / 4].stream[channel % 4];
        s.venc_enable.store(1);
        s.rtsp_enable.store(1);
        s.venc_width.store(uint32_t(width));
        s.venc_height.store(uint32_t(height));
        s.venc_framerate.store(uint32_t(fps));
    }
};

// This is the whole reply to a request without text. As an array its size counts the terminating
// zero, 41 for 40 characters, which matters where sizeof is used as a lower bound below.
const char k_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

TEST(onvif_fields, extractors_read_values_as_the_requests_write_them)
{
    // Year is closed by a tag with another prefix and Second is empty, so the cases show what the
    // readers accept in untidy requests. The opening of tds:Name is at offset 3 and the element
    // ends at 28, so a search from 30 is past it.
    const std::string body = "<a><tds:Name>cam7</tds:Name><Hour> 9</Hour><Minute>x</Minute><Day>-3</Day>"
                             "<Second></Second><Year>2024</tt:Year><Scopes>onvif://x/name:cam8</Scopes></a>";
    EXPECT_EQ(xml_tag_value(body, 0, "tds:Name"), "cam7");
    EXPECT_EQ(xml_tag_value(body, 0, "Name"), "");     // the prefix must match
    EXPECT_EQ(xml_tag_value(body, 30, "tds:Name"), ""); // only at or after the start
    EXPECT_EQ(xml_tag_value(body, 0, "Scopes"), "onvif://x/name:cam8");
    EXPECT_EQ(xml_tag_value("<Scopes>open", 0, "Scopes"), "");

    // The tag is passed with its brackets here, unlike in the text readers. A leading blank is
    // skipped and a sign is kept, while text, an empty element and a missing one all give 0. A
    // caller therefore cannot tell a real zero from an absent field.
    struct {
        const char* tag;
        long value;
    } numbers[] = {{"<Hour>", 9}, {"<Minute>", 0}, {"<Day>", -3}, {"<Second>", 0}, {"<Year>", 2024}, {"<Month>", 0}};
    for (const auto& n : numbers)
        EXPECT_EQ(xml_field_number(body, 0, n.tag), n.value) << n.tag;
    // A number too large for long gives 0, like an unreadable one, and not the largest long.
    EXPECT_EQ(xml_field_number("<Year>99999999999999999999999</Year>", 0, "<Year>"), 0);

    std::string value, attributes;
    // This reader matches the name after any prefix and hands back the attribute text with its
    // leading blank. The two refusals below show that the name must end where the tag name ends
    // and that an opening bracket is required.
    EXPECT_TRUE(xml_local_value("<w:Password Type=\"D\">abc</w:Password>", 0, "Password", value, &attributes));
    EXPECT_EQ(value, "abc");
    EXPECT_EQ(attributes, " Type=\"D\"");
    EXPECT_FALSE(xml_local_value("<PasswordX>abc</PasswordX>", 0, "Password", value));
    EXPECT_FALSE(xml_local_value("Password>abc", 0, "Password", value));

    // The number is read right after the stem, wherever the stem stands in the body. The valid
    // channels are 0 to 15. A stem without digits means channel 0, whereas 16, a negative number
    // or a missing stem gives -1, which callers turn into a fault.
    struct {
        const char* body;
        const char* stem;
        int channel;
    } tokens[] = {
        {"<ProfileToken>BrevanProfile7</ProfileToken>", "BrevanProfile", 7},
        {"token=\"BrevanProfile5\"", "BrevanProfile", 5},
        {"BrevanProfile12", "BrevanProfile", 12},
        {"BrevanProfileX", "BrevanProfile", 0},
        {"BrevanProfile", "BrevanProfile", 0},
        {"BrevanProfile16", "BrevanProfile", -1},
        {"BrevanProfile-1", "BrevanProfile", -1},
        {"BrevanVEncoderToken15", "BrevanVEncoderToken", 15},
        {"nothing", "BrevanProfile", -1},
    };
    for (const auto& t : tokens)
        EXPECT_EQ(onvif_token_channel(t.body, t.stem), t.channel) << t.body;

    // The decimal 65 and hexadecimal 42 both decode to letters, A and B. An unknown entity and a
    // reference to character zero stay as written, so no zero byte can enter a setting this way.
    EXPECT_EQ(xml_unescape("A &amp; B &lt;&gt; &quot;&apos; &#65;&#x42; &bogus; &#0;"), "A & B <> \"' AB &bogus; &#0;");
    // Every occurrence of a placeholder is replaced, and the value is escaped on the way in.
    // Values must be handed over unescaped, or their entities would be escaped a second time.
    EXPECT_EQ(onvif_fill("%%a%%-%%a%%", {{"%%a%%", "<&>"}}), "&lt;&amp;&gt;-&lt;&amp;&gt;");
    // The sign is turned round, as in POSIX time zone strings, where a positive offset lies west
    // of Greenwich: 8 hours east becomes -8 and 5 hours west becomes +5. Zero takes the minus
    // form.
    EXPECT_EQ(onvif_tz_text(0), "CST-0:00:00");
    EXPECT_EQ(onvif_tz_text(8), "CST-8:00:00");
    EXPECT_EQ(onvif_tz_text(-5), "CST+5:00:00");
    EXPECT_EQ(onvif_serial_number("00:11:22:33:44:55"), "0011:22:33:44:55");
}

TEST_F(onvif_test, requests_without_an_operation_or_with_onvif_off_get_the_short_replies)
{
    EXPECT_EQ(serve("device", ""), k_declaration);
    // An operation the unit does not offer is answered with a well-formed fault.
    for (const auto& c : std::vector<std::pair<const char*, std::string>>{
             {"device", envelope("<tds:Unknown/>")},
             {"media", envelope("<trt:GetSnapshotUri><trt:ProfileToken>BrevanProfile0</trt:ProfileToken>"
                                "</trt:GetSnapshotUri>")},
             {"device", envelope("<trt:GetSnapshotUri/>")},
             {"other", envelope("<trt:GetProfiles/>")},
             {"device", "not xml at all"}}) {
        // The cases cover names no handler offers, text that is not XML, and GetProfiles on the
        // third path. That last one is refused although the device path answers it, so the set of
        // operations depends on the handler.
        std::string reply = serve(c.first, c.second);
        std::string why;
        EXPECT_NE(reply.find("<SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value>"), std::string::npos)
            << c.second << reply;
        EXPECT_TRUE(well_formed(reply, &why)) << c.second << why;
    }
    // With the service off, even an operation it normally answers gets an empty reply and not a
    // fault. The switch is turned off last because every case above needs it on.
    g_system_config.onvif_enable = 0;
    EXPECT_EQ(serve("device", envelope("<tds:GetCapabilities/>")), "");
}

TEST_F(onvif_test, every_operation_answers_well_formed_soap_with_escaped_values)
{
    // The name holds all five characters that XML escapes, then 200 more letters to try templates
    // with a long value. The check further down reads only the first three of those letters, so it
    // does not depend on how much of the name is kept.
    set_settings_text(g_system_config.hostname, "a&b<c>\"d'" + std::string(200, 'h'));
    set_settings_text(g_group_config[0].stream[0].osd[1].txt, "Hall <A> & \"B\"");
    set_settings_text(g_system_config.mac, "00:11:22:AA:BB:CC");
    // A stream path may hold a query, so & and < reach the Uri element and would break the reply
    // if they were copied in raw.
    set_settings_text(g_group_config[0].stream[0].rtsp_uri, "/0?a=1&b=<2>");
    // Two channels in different groups make the list replies repeat their blocks, so nesting
    // errors between one entry and the next show up as well.
    enable_channel(0);
    enable_channel(5);
    const char* device_ops[] = {"GetCapabilities", "GetDeviceInformation", "GetNetworkProtocols", "GetHostname",
                                "GetNetworkInterfaces", "GetSystemDateAndTime", "GetServices", "GetScopes", "GetDNS"};
    const char* media_ops[] = {"GetProfiles", "GetAudioEncoderConfigurationOptions",
                               "GetVideoEncoderConfigurationOptions", "GetAudioEncoderConfigurations",
                               "GetVideoEncoderConfigurations", "GetAudioEncoderConfiguration",
                               "GetAudioSourceConfigurations", "GetVideoSourceConfigurations",
                               "GetVideoSourceConfiguration", "GetVideoSources", "GetOSDOptions", "GetOSDs",
                               "GetUsers"};
    std::vector<std::pair<std::string, std::string>> requests;
    for (const char* op : device_ops)
        requests.push_back({"device", std::string("<tds:") + op + "/>"});
    for (const char* op : media_ops)
        requests.push_back({"media", std::string("<trt:") + op + "/>"});
    // These operations pick a channel by a token in the body. Without one they would be answered
    // with a fault, and the normal reply would go unchecked.
    requests.push_back({"media", "<trt:GetProfile><trt:ProfileToken>BrevanProfile0</trt:ProfileToken></trt:GetProfile>"});
    requests.push_back({"media", "<trt:GetStreamUri><trt:ProfileToken>BrevanProfile0</trt:ProfileToken></trt:GetStreamUri>"});
    requests.push_back({"media", "<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>BrevanVEncoderToken5"
                                 "</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>"});
    requests.push_back({"other", "<timg:GetMoveOptions/>"});
    // Sent without a user, these two are refused, which puts the fault text through the same
    // checks and keeps the reboot from running.
    for (const char* fault_op : {"SetHostname", "SystemReboot"})
        requests.push_back({"device", std::string("<tds:") + fault_op + "/>"});
    for (const auto& r : requests) {
        std::string reply = serve(r.first, envelope(r.second));
        // This has to be an ASSERT: the comparison below starts 20 characters before the end, and
        // a shorter reply would make that subtraction wrap round and compare() throw. The bound of
        // 41 also rules out a reply that is only the declaration.
        ASSERT_GT(reply.size(), sizeof k_declaration) << r.second;
        std::string why;
        EXPECT_TRUE(well_formed(reply, &why)) << r.second << "\n" << why << "\n" << reply;
        EXPECT_EQ(reply.compare(reply.size() - 20, 20, "</SOAP-ENV:Envelope>"), 0) << r.second;
    }
    std::string fault;
    onvif_action_not_supported(fault);
    EXPECT_TRUE(well_formed(fault));

    // Being well-formed does not prove that a value survived, since a dropped character would pass
    // too. These checks therefore look for the exact escaped text; the final < in the OSD one
    // shows that nothing follows the value.
    EXPECT_NE(serve("device", envelope("<tds:GetHostname/>")).find("<tt:Name>a&amp;b&lt;c&gt;&quot;d&apos;hhh"),
              std::string::npos);
    EXPECT_NE(serve("media", envelope("<trt:GetOSDs/>")).find("<tt:PlainText>Hall &lt;A&gt; &amp; &quot;B&quot;<"),
              std::string::npos);
    // The token stands directly inside GetStreamUri without a ProfileToken element. It is still
    // found, because the stem is searched for in the text of the body.
    EXPECT_NE(serve("media", envelope("<trt:GetStreamUri>BrevanProfile0</trt:GetStreamUri>"))
                  .find("<tt:Uri>rtsp://192.168.1.168/0?a=1&amp;b=&lt;2&gt;</tt:Uri>"),
              std::string::npos);
}

TEST_F(onvif_test, dispatch_takes_the_first_name_of_each_table)
{
    // Names are searched for as plain text in the whole request, and the order of the table
    // decides, not the order in the request. GetCapabilities in the header wins over GetScopes in
    // the body, and the encoder options win although they come second.
    // GetVideoSourceConfigurationOptions is answered as GetVideoSourceConfiguration because that
    // name is contained in it. Reordering a table can change these answers.
    struct {
        const char* path;
        std::string body;
        const char* expected;
    } cases[] = {
        {"device", envelope("<tds:GetScopes/>", "<x>GetCapabilities</x>"), "tds:GetCapabilitiesResponse"},
        {"device", envelope("<trt:GetProfiles/>"), "trt:GetProfilesResponse"},
        {"media", envelope("<trt:GetVideoEncoderConfigurations/><trt:GetVideoEncoderConfigurationOptions/>"),
         "trt:GetVideoEncoderConfigurationOptionsResponse"},
        {"media", envelope("<trt:GetVideoSourceConfigurationOptions/>"), "trt:GetVideoSourceConfigurationResponse"},
        {"device", envelope("<tds:GetServices/>"), "tds:GetServicesResponse"},
    };
    for (const auto& c : cases)
        EXPECT_NE(serve(c.path, c.body).find(c.expected), std::string::npos) << c.body;

    std::string reply = serve("device", envelope("<tds:GetCapabilities/>"));
    EXPECT_NE(reply.find("<tt:XAddr>http://192.168.1.168/onvif/services</tt:XAddr>"), std::string::npos);
    EXPECT_NE(reply.find("<tt:XAddr>http://192.168.1.168/onvif/Media</tt:XAddr>"), std::string::npos);
    EXPECT_NE(reply.find("<tt:XAddr>http://192.168.1.168/onvif/DeviceIO</tt:XAddr>"), std::string::npos);
    reply = serve("device", envelope("<tds:GetServices/>"));
    size_t count = 0;
    // Each round continues one character after the last hit, which is enough to avoid finding it
    // again, so count ends as the number of service addresses in the reply.
    for (size_t p = 0; (p = reply.find("http://192.168.1.168/onvif/", p)) != std::string::npos; ++p)
        ++count;
    EXPECT_EQ(count, 3u);
    // Two percent signs mark a placeholder in the templates, so any left in a reply means a name
    // was never given a value.
    EXPECT_EQ(reply.find("%%"), std::string::npos);

    g_system_config.time_zone = 0;
    reply = serve("device", envelope("<tds:GetSystemDateAndTime/>"));
    EXPECT_NE(reply.find("<tt:TZ>CST-0:00:00</tt:TZ>"), std::string::npos);
    EXPECT_EQ(reply.find("%%"), std::string::npos);
}

TEST_F(onvif_test, profiles_follow_the_streams_with_encoder_and_rtsp_on)
{
    // With every stream off, the list is empty but the response element is still there; a client
    // gets a valid answer and no fault.
    EXPECT_NE(serve("media", envelope("<trt:GetProfiles/>")).find("<trt:GetProfilesResponse></trt:GetProfilesResponse>"),
              std::string::npos);

    enable_channel(0, 640, 360, 25);
    // With this switch off the audio part reports the encoder's own rate, 48000, and a bitrate of
    // 8 times that, 384000.
    g_group_config[0].rtsp_g711_8k.store(0);
    g_group_config[0].aenc_samplerate = 48000;
    std::string reply = serve("media", envelope("<trt:GetProfiles/>"));
    EXPECT_NE(reply.find("<trt:Profiles fixed=\"true\" token=\"BrevanProfile0\"><tt:Name>Stream0</tt:Name>"),
              std::string::npos);
    EXPECT_NE(reply.find("token=\"BrevanVEncoderToken0\"><tt:Name>VideoEncoderConfig0</tt:Name>"), std::string::npos);
    EXPECT_NE(reply.find("<tt:Bounds height=\"360\" width=\"640\" y=\"0\" x=\"0\"></tt:Bounds>"), std::string::npos);
    EXPECT_NE(reply.find("<tt:Width>640</tt:Width><tt:Height>360</tt:Height>"), std::string::npos);
    EXPECT_NE(reply.find("<tt:Bitrate>384000</tt:Bitrate><tt:SampleRate>48000</tt:SampleRate>"), std::string::npos);
    // The closing quote belongs to the search text: without it, tokens 10 to 15 would match as
    // well.
    EXPECT_EQ(reply.find("BrevanProfile1\""), std::string::npos);

    // This is channel 5. Only its RTSP switch is turned on and the encoder stays off, yet the
    // address is given, so GetStreamUri depends on the RTSP switch alone.
    set_settings_text(g_group_config[1].stream[1].rtsp_uri, "/live5");
    g_group_config[1].stream[1].rtsp_enable.store(1);
    EXPECT_NE(serve("media", envelope("<trt:GetStreamUri><trt:ProfileToken>BrevanProfile5</trt:ProfileToken>"
                                      "</trt:GetStreamUri>"))
                  .find("<tt:Uri>rtsp://192.168.1.168/live5</tt:Uri>"),
              std::string::npos);
    // A channel that exists but is not streaming gives an empty Uri, while number 16, which no
    // channel has, gives a fault. GetProfile likewise answers channel 3, switched off here, with
    // an empty response.
    g_group_config[1].stream[1].rtsp_enable.store(0);
    EXPECT_NE(serve("media", envelope("<trt:GetStreamUri>BrevanProfile5</trt:GetStreamUri>")).find("<tt:Uri></tt:Uri>"),
              std::string::npos);
    // A token of no profile or configuration is answered with a fault.
    EXPECT_NE(serve("media", envelope("<trt:GetStreamUri>BrevanProfile16</trt:GetStreamUri>")).find("ter:InvalidArgVal"),
              std::string::npos);
    EXPECT_NE(serve("media", envelope("<trt:GetProfile>BrevanProfile3</trt:GetProfile>"))
                  .find("<trt:GetProfileResponse></trt:GetProfileResponse>"),
              std::string::npos);

    // 15 is the highest channel, and its encoder settings are readable although its streams are
    // off; 16 is the first number refused.
    reply = serve("media", envelope("<trt:GetVideoEncoderConfiguration>BrevanVEncoderToken15"
                                    "</trt:GetVideoEncoderConfiguration>"));
    EXPECT_NE(reply.find("token=\"BrevanVEncoderToken15\"><tt:Name>VideoEncoderConfig15<"), std::string::npos);
    EXPECT_NE(serve("media", envelope("<trt:GetVideoEncoderConfiguration>BrevanVEncoderToken16"
                                      "</trt:GetVideoEncoderConfiguration>"))
                  .find("ter:InvalidArgVal"),
              std::string::npos);
}

// The clock setter reads its fields by their local names, whatever prefixes the
// client uses (or none), and refuses values it cannot set with a fault.
TEST_F(onvif_test, the_clock_setter_takes_any_prefix_and_refuses_unsound_values)
{
    // Only the date and time parts take the prefix p; the outer elements keep tds:. The prefix
    // sch: is not declared in the envelope, so the setter must go by the text after the colon and
    // not by a namespace lookup.
    auto request = [](const std::string& p, const std::string& type, const std::string& year,
                      const std::string& hour) {
        return "<tds:SetSystemDateAndTime><tds:DateTimeType>" + type + "</tds:DateTimeType>"
               "<tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime><" + p + "Time><" + p + "Hour>" +
               hour + "</" + p + "Hour><" + p + "Minute>59</" + p + "Minute><" + p + "Second>58</" + p +
               "Second></" + p + "Time><" + p + "Date><" + p + "Year>" + year + "</" + p + "Year><" + p +
               "Month>12</" + p + "Month><" + p + "Day>31</" + p + "Day></" + p + "Date></tds:UTCDateTime>"
               "</tds:SetSystemDateAndTime>";
    };
    // The fields keep their order from year to second and are handed to date as UTC, matching the
    // UTCDateTime element. Every case expected to succeed must produce this same command, whatever
    // its prefix or blanks.
    const std::string set = "date -u -s 2031.12.31-23:59:58";
    // An hour must be at most 23, and a field must be a number to its end, since it becomes part
    // of a command line: digits followed by other text are refused whole. NTP is accepted but runs
    // nothing. The crossed tags follow a sound request, so the nesting has to be checked before
    // the clock is touched.
    struct {
        const char* name;
        std::string body;
        const char* expected; // in the reply
        std::string command;  // run, or "" for none
    } cases[] = {
        {"tt: prefix", envelope(request("tt:", "Manual", "2031", "23")), "tds:SetSystemDateAndTimeResponse", set},
        {"no prefix", envelope(request("", "Manual", "2031", "23")), "tds:SetSystemDateAndTimeResponse", set},
        {"other prefix", envelope(request("sch:", "Manual", "2031", "23")), "tds:SetSystemDateAndTimeResponse", set},
        {"blanks around values", envelope(request("tt:", " Manual ", "2031", "\n 23 ")),
         "tds:SetSystemDateAndTimeResponse", set},
        {"NTP changes nothing", envelope(request("tt:", "NTP", "2031", "23")), "tds:SetSystemDateAndTimeResponse", ""},
        {"hour 24", envelope(request("tt:", "Manual", "2031", "24")), "ter:InvalidDateTime", ""},
        {"year before the clock", envelope(request("tt:", "Manual", "2017", "23")), "ter:InvalidDateTime", ""},
        {"not a number", envelope(request("tt:", "Manual", "2031", "1;reboot")), "ter:InvalidDateTime", ""},
        {"no date", envelope("<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType>"
                             "</tds:SetSystemDateAndTime>"), "ter:InvalidDateTime", ""},
        {"crossed elements", envelope(request("tt:", "Manual", "2031", "23") + "<a><b></a></b>"), "ter:WellFormed", ""},
    };
    for (const auto& c : cases) {
        // The recorder keeps commands from earlier cases, and the comparison below is against the
        // full list, so it must start empty each time. An empty expected command then proves that
        // nothing at all was run.
        shell.clear();
        std::string reply = serve("device", c.body, "admin");
        std::string why;
        EXPECT_NE(reply.find(c.expected), std::string::npos) << c.name << "\n" << reply;
        EXPECT_TRUE(well_formed(reply, &why)) << c.name << why;
        EXPECT_EQ(shell.texts(), c.command.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.command})
            << c.name;
    }
}

TEST_F(onvif_test, changing_operations_need_verified_credentials)
{
    // The change to the host name serves as the probe: the reply shows what the client was told,
    // and the setting shows what really happened.
    const std::string set_hostname = "<tds:SetHostname><tds:Name>cam7</tds:Name></tds:SetHostname>";
    // The time is read once, so all tokens are built around the same moment. The stale and future
    // ones lie an hour to either side of it.
    const time_t now = time(nullptr);
    // The order of the cases matters. The replay case repeats the nonce that the digest case used
    // successfully before it, so moving it in front would make it a first use. The other digest
    // cases have nonces of their own, so that each is refused for the reason in its name.
    struct {
        const char* name;
        std::string header;
        std::string user; // what the web server verified
        bool allowed;
    } cases[] = {
        {"no credentials", "", "", false},
        {"verified HTTP credentials", "", "admin", true},
        {"token digest", username_token("admin", "s3cr3t", "nonce-0001", now), "", true},
        {"token in clear", username_token("admin", "s3cr3t", "n", now, false), "", true},
        {"wrong password", username_token("admin", "tulip", "nonce-0002", now), "", false},
        {"wrong user", username_token("root", "s3cr3t", "nonce-0003", now), "", false},
        {"wrong clear password", username_token("admin", "x", "n", now, false), "", false},
        {"replayed nonce", username_token("admin", "s3cr3t", "nonce-0001", now), "", false},
        {"stale token", username_token("admin", "s3cr3t", "nonce-0004", now - 3600), "", false},
        {"future token", username_token("admin", "s3cr3t", "nonce-0005", now + 3600), "", false},
    };
    for (const auto& c : cases) {
        // The name is put back before each case; otherwise the value left by an allowed case would
        // make a later refusal look like a change.
        set_settings_text(g_system_config.hostname, "Encoder");
        std::string reply = serve("device", envelope(set_hostname, c.header), c.user);
        EXPECT_EQ(reply.find("tds:SetHostnameResponse") != std::string::npos, c.allowed) << c.name << reply;
        EXPECT_EQ(reply.find("ter:NotAuthorized") != std::string::npos, !c.allowed) << c.name;
        EXPECT_EQ(settings_text(g_system_config.hostname), c.allowed ? "cam7" : "Encoder") << c.name;
    }
    // The reading operations stay open.
    EXPECT_NE(serve("device", envelope("<tds:GetHostname/>")).find("GetHostnameResponse"), std::string::npos);

    // Every changing operation is refused without credentials and changes nothing.
    for (const char* op : {"<tds:SetSystemDateAndTime><DateTimeType>Manual</DateTimeType><Year>2024</Year>"
                           "</tds:SetSystemDateAndTime>",
                           "<tds:SetScopes><Scopes>onvif://x/name:cam8</Scopes></tds:SetScopes>",
                           "<tds:SystemReboot/>",
                           "<trt:SetOSD><trt:OSD token=\"OsdToken_100\"><tt:PlainText>X</tt:PlainText></trt:OSD>"
                           "</trt:SetOSD>"}) {
        // The refusal must come before any side effect, so both records are checked: no save or
        // restart, and no command for the clock or the reboot.
        shell.clear();
        std::string reply = serve("device", envelope(op));
        EXPECT_NE(reply.find("ter:NotAuthorized"), std::string::npos) << op;
        EXPECT_TRUE(actions.empty()) << op;
        EXPECT_TRUE(shell.texts().empty()) << op;
    }
}

TEST_F(onvif_test, setters_store_sound_values_once)
{
    // The starting name differs from the one sent, so the first request is a real change and must
    // save exactly once. Sending it again finds the value already stored and must not save.
    set_settings_text(g_system_config.hostname, "Encoder");
    EXPECT_NE(serve("device", envelope("<tds:SetHostname><tds:Name>cam7</tds:Name></tds:SetHostname>"), "admin")
                  .find("<tds:SetHostnameResponse></tds:SetHostnameResponse>"),
              std::string::npos);
    EXPECT_EQ(actions, std::vector<std::string>{"save"});
    serve("device", envelope("<tds:SetHostname><tds:Name>cam7</tds:Name></tds:SetHostname>"), "admin");
    EXPECT_TRUE(actions.empty());

    // The host name is taken from the scope that carries name:, using the text behind it, so this
    // request stores cam8 through another operation than SetHostname.
    serve("device", envelope("<tds:SetScopes><Scopes>onvif://any/name:cam8</Scopes></tds:SetScopes>"), "admin");
    EXPECT_EQ(settings_text(g_system_config.hostname), "cam8");
    EXPECT_EQ(actions, std::vector<std::string>{"save"});

    // Names that the DHCP client's command line or the settings file could not take
    // are refused with a fault and change nothing.
    for (const char* bad : {"a;reboot", "$(id)", "", "-x", "a&amp;b", "line&#10;break"}) {
        // Two of these names look harmless until their entities are decoded, to an & and to a line
        // break, so the check has to run on the decoded value. The empty name is refused too, and
        // cam8 from the step above must survive them all.
        std::string reply = serve(
            "device", envelope(std::string("<tds:SetHostname><tds:Name>") + bad + "</tds:Name></tds:SetHostname>"),
            "admin");
        EXPECT_NE(reply.find("ter:InvalidArgVal"), std::string::npos) << bad;
        EXPECT_EQ(settings_text(g_system_config.hostname), "cam8") << bad;
        EXPECT_TRUE(actions.empty()) << bad;
    }

    // The token leads to entry 1 of the first stream's OSD list. The text is sent with an entity,
    // stored decoded as a plain &, and escaped again when GetOSDs reads it back below.
    const std::string set_osd =
        "<trt:SetOSD><trt:OSD token=\"OsdToken_100\"><tt:TextString><tt:PlainText>Hall A &amp; B</tt:PlainText>"
        "</tt:TextString></trt:OSD></trt:SetOSD>";
    std::string reply = serve("media", envelope(set_osd), "admin");
    EXPECT_NE(reply.find("<SOAP-ENV:Body><tds:SetOSDResponse></tds:SetOSDResponse></SOAP-ENV:Body>"),
              std::string::npos);
    EXPECT_EQ(settings_text(g_group_config[0].stream[0].osd[1].txt), "Hall A & B");
    // The list is compared in order: the new text is saved before the restart, so that what starts
    // again finds it. An unchanged text causes neither.
    EXPECT_EQ(actions, (std::vector<std::string>{"save", "restart"}));
    serve("media", envelope(set_osd), "admin");
    EXPECT_TRUE(actions.empty());
    EXPECT_NE(serve("media", envelope("<trt:GetOSDs/>")).find("<tt:PlainText>Hall A &amp; B</tt:PlainText>"),
              std::string::npos);
    // Without a token there is no entry to write to, so the text is dropped and nothing is saved.
    serve("media", envelope("<trt:SetOSD><tt:PlainText>No token</tt:PlainText></trt:SetOSD>"), "admin");
    EXPECT_TRUE(actions.empty());

    shell.clear();
    // The values have single digits, while the expected command has two for every field but the
    // year: month 3 becomes 03 and hour 9 becomes 09.
    const std::string time_body = "<tds:SetSystemDateAndTime><DateTimeType>Manual</DateTimeType>"
                                  "<UTCDateTime><Time><Hour>9</Hour><Minute>5</Minute><Second>0</Second></Time>"
                                  "<Date><Year>2024</Year><Month>3</Month><Day>7</Day></Date></UTCDateTime>"
                                  "</tds:SetSystemDateAndTime>";
    serve("device", envelope(time_body), "admin");
    EXPECT_EQ(shell.texts(), std::vector<std::string>{"date -u -s 2024.03.07-09:05:00"});
    shell.clear();
    // Builds the same request with a prefix on each field. The inner loop ends because a replaced
    // tag no longer matches the search text. The length is that of the form, the name and the
    // closing bracket: for "</Hour>" it is 2 + 4 + 1 = 7.
    std::string prefixed = time_body;
    for (const char* tag : {"Hour", "Minute", "Second", "Year", "Month", "Day"})
        for (const char* form : {"<", "</"})
            for (size_t p; (p = prefixed.find(std::string(form) + tag + ">")) != std::string::npos;)
                prefixed.replace(p, strlen(form) + strlen(tag) + 1, std::string(form) + "tt:" + tag + ">");
    serve("device", envelope(prefixed), "admin");
    EXPECT_EQ(shell.texts(), std::vector<std::string>{"date -u -s 2024.03.07-09:05:00"});

    reply = serve("device", envelope("<tds:SystemReboot/>"), "admin");
    EXPECT_NE(reply.find("Rebooting in 10 seconds"), std::string::npos);
    // The command runs in the background with a delay, so the request can be answered before the
    // unit goes down. ran() is used here because only the presence of this command matters.
    EXPECT_TRUE(ran(shell, "reboot -d 6 &"));
}

TEST(onvif_wsse, base64_and_digest_match_the_published_example)
{
    // The example of the UsernameToken profile's password digest.
    std::string nonce;
    // The nonce arrives in base64, but the digest is taken over its decoded bytes; hashing the
    // encoded text would give another result. ASSERT stops the test here if decoding fails, as the
    // comparison below would mean nothing.
    ASSERT_TRUE(base64_decode_strict("LKqI6G/AikKCQrN0zqZFlg==", nonce));
    EXPECT_EQ(onvif_password_digest(nonce, "2010-09-16T07:50:45Z", "userpassword"), "tuPHnTkVsKCkmge1NLPppEcEAAD=");
    std::string out;
    // In turn: a length that is not a multiple of four, padding before the end, three padding
    // characters, and a character outside the alphabet.
    for (const char* bad : {"abc", "ab=c", "a===", "ab*d"})
        EXPECT_FALSE(base64_decode_strict(bad, out)) << bad;
    // The lengths 0, 1, 3 and 4 cover groups without padding and with two padding characters. The
    // zero bytes need the constructor with a length, or the strings would be cut at the first one.
    for (std::string bytes : {std::string(""), std::string("\0", 1), std::string("ab\0", 3), std::string("abcd")}) {
        ASSERT_TRUE(base64_decode_strict(base64_encode(bytes), out));
        EXPECT_EQ(out, bytes);
    }
    // A fraction of a second is ignored, and only times ending in Z are read. One with an offset
    // is not converted but gives -1, the same value as unreadable text, so a caller must treat -1
    // as no time.
    EXPECT_EQ(parse_utc_time("1970-01-01T00:01:00Z"), 60);
    EXPECT_EQ(parse_utc_time("1970-01-01T00:01:00.123Z"), 60);
    EXPECT_EQ(parse_utc_time("1970-01-01T00:01:00+08:00"), -1);
    EXPECT_EQ(parse_utc_time("garbage"), -1);
}

TEST_F(onvif_test, discovery_answers_probes_only_with_fresh_message_ids)
{
    set_settings_text(g_system_config.mac, "00:11:22:AA:BB:CC");
    // The last group of the identifier is the MAC address without colons and in lower case, so it
    // stays the same across restarts. The wired and wireless forms differ only in the fourth
    // group, b8ea against b89a.
    EXPECT_EQ(onvif_endpoint_uuid(), "urn:uuid:99e68065-39b6-cd88-b8ea-001122aabbcc");
    EXPECT_EQ(onvif_endpoint_uuid_wifi(), "urn:uuid:99e68065-39b6-cd88-b89a-001122aabbcc");

    const std::string probe = "<e:Envelope><e:Header><w:MessageID>%s</w:MessageID></e:Header>"
                              "<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body>"
                              "</e:Envelope>";
    // Works on a copy, because the %s mark is needed again by the next call.
    auto with_id = [&](const std::string& id) {
        std::string p = probe;
        return p.replace(p.find("%s"), 2, id);
    };
    // Both spellings give the bare id, and the answer writes uuid: in front of it again. An empty
    // result means that no answer is due: for an id without the uuid: form, a message with no
    // MessageID element, or one that is not a Probe, such as Hello or Resolve.
    EXPECT_EQ(discovery_probe_id(with_id("uuid:1234")), "1234");
    EXPECT_EQ(discovery_probe_id(with_id("urn:uuid:1234")), "1234");
    EXPECT_EQ(discovery_probe_id(with_id("1234")), "");
    EXPECT_EQ(discovery_probe_id("<d:Probe>uuid:1234"), "");
    EXPECT_EQ(discovery_probe_id("<d:Hello><w:MessageID>uuid:1</w:MessageID></d:Hello>"), "");
    EXPECT_EQ(discovery_probe_id("<d:Resolve><w:MessageID>uuid:1</w:MessageID></d:Resolve>"), "");
    EXPECT_EQ(discovery_probe_id("<d:ProbeMatches><w:RelatesTo>uuid:1</w:RelatesTo></d:ProbeMatches>"), "");

    // Two answers to the same probe with equal arguments must still carry different message ids of
    // their own, while RelatesTo repeats the id of the probe in both.
    std::string a = discovery_probe_matches("1234", onvif_endpoint_uuid(), "http://192.168.1.100/onvif/device_service");
    std::string b = discovery_probe_matches("1234", onvif_endpoint_uuid(), "http://192.168.1.100/onvif/device_service");
    EXPECT_TRUE(well_formed(a)) << a;
    EXPECT_NE(a.find("<wsa:RelatesTo>uuid:1234</wsa:RelatesTo>"), std::string::npos);
    EXPECT_NE(a.find("<wsdd:XAddrs>http://192.168.1.100/onvif/device_service</wsdd:XAddrs>"), std::string::npos);
    EXPECT_NE(a.find("<wsa:Address>urn:uuid:99e68065-39b6-cd88-b8ea-001122aabbcc</wsa:Address>"), std::string::npos);
    EXPECT_NE(xml_tag_value(a, 0, "wsa:MessageID"), xml_tag_value(b, 0, "wsa:MessageID"));
    // An id holding markup cannot break the answer.
    EXPECT_TRUE(well_formed(discovery_probe_matches("<x>&", onvif_endpoint_uuid(), "http://a/onvif/device_service")));
}

TEST_F(onvif_test, finder_records_are_byte_exact)
{
    set_settings_text(g_system_config.ip, "192.168.1.168");
    set_settings_text(g_system_config.netmask, "255.255.255.0");
    set_settings_text(g_system_config.gateway, "192.168.1.1");
    set_settings_text(g_system_config.mac, "00:11:22:AA:BB:CC");
    g_system_config.http_port = 8086;
    g_system_config.rtsp_port = 8554;
    finder_record r = finder_reply_record();
    // The expected record starts as all zeros and only the listed fields are filled in. The
    // comparison therefore also demands that every other byte is zero, including the three words
    // that carry new values in a set request.
    std::vector<uint8_t> expected(finder_record_size, 0);
    // Words are stored with the low byte first: port 8086 is 0x1F96 and appears as 96 1F, and port
    // 8554 is 0x216A and appears as 6A 21. The MAC address at offset 44 is six single bytes and
    // keeps its written order.
    const std::vector<std::pair<size_t, std::vector<uint8_t>>> fields = {
        {0, {101, 0, 0, 0}},        {8, {0xB1, 0x04, 0, 0}},         {12, {0xA8, 0x01, 0xA8, 0xC0}},
        {16, {0, 0xFF, 0xFF, 0xFF}}, {20, {0x01, 0x01, 0xA8, 0xC0}}, {36, {0x96, 0x1F, 0, 0}},
        {40, {0x6A, 0x21, 0, 0}},    {44, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}}};
    for (const auto& f : fields)
        std::copy(f.second.begin(), f.second.end(), expected.begin() + long(f.first));
    EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin(), r.bytes.end()), expected);

    // Words 12 and 16 and the MAC address say which unit is meant and must match its present
    // settings; words 24, 28 and 32 carry the new address, netmask and gateway. Addresses are
    // given as numbers with the first part in the highest byte.
    auto set_record = [](uint32_t current_ip, uint32_t current_mask, const char* new_ip, const char* new_mask,
                         const char* new_gw, uint8_t mac_last) {
        finder_record s;
        s.set_word(0, finder_set_address);
        s.set_word(12, current_ip);
        s.set_word(16, current_mask);
        s.set_word(24, string_to_ip(new_ip));
        s.set_word(28, string_to_ip(new_mask));
        s.set_word(32, string_to_ip(new_gw));
        const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, mac_last};
        std::copy(mac, mac + 6, s.bytes.begin() + 44);
        return s;
    };
    const uint32_t ip = 0xC0A801A8, mask = 0xFFFFFF00;
    // Each refused record differs from the sound one in what its name says, so a failure points at
    // one check. The first three refusals concern the unit addressed, the rest the new values: the
    // mask must be one unbroken run of bits and not zero, the address must be usable for a host in
    // that subnet, and the gateway must be another address in the same subnet.
    struct {
        const char* name;
        finder_record record;
        bool accepted;
    } cases[] = {
        {"sound", set_record(ip, mask, "10.0.0.5", "255.0.0.0", "10.0.0.1", 0xCC), true},
        {"other MAC", set_record(ip, mask, "10.0.0.5", "255.0.0.0", "10.0.0.1", 0xCD), false},
        {"other address", set_record(ip + 1, mask, "10.0.0.5", "255.0.0.0", "10.0.0.1", 0xCC), false},
        {"other netmask", set_record(ip, 0xFFFF0000, "10.0.0.5", "255.0.0.0", "10.0.0.1", 0xCC), false},
        {"gappy mask", set_record(ip, mask, "10.0.0.5", "255.0.255.0", "10.0.0.1", 0xCC), false},
        {"zero mask", set_record(ip, mask, "10.0.0.5", "0.0.0.0", "10.0.0.1", 0xCC), false},
        {"multicast", set_record(ip, mask, "224.0.0.5", "255.0.0.0", "224.0.0.1", 0xCC), false},
        {"broadcast", set_record(ip, mask, "10.255.255.255", "255.0.0.0", "10.0.0.1", 0xCC), false},
        {"subnet itself", set_record(ip, mask, "10.0.0.0", "255.0.0.0", "10.0.0.1", 0xCC), false},
        {"loopback", set_record(ip, mask, "127.0.0.5", "255.0.0.0", "127.0.0.1", 0xCC), false},
        {"gateway elsewhere", set_record(ip, mask, "10.0.0.5", "255.255.255.0", "10.0.1.1", 0xCC), false},
        {"gateway is the unit", set_record(ip, mask, "10.0.0.5", "255.0.0.0", "10.0.0.5", 0xCC), false},
    };
    cases[0].record.set_word(4, 0);
    for (const auto& c : cases) {
        std::string a, m, g;
        EXPECT_EQ(finder_accepts(c.record, a, m, g), c.accepted) << c.name;
    }
    // The word at offset 4 has to be zero; a copy of the accepted record with only that word
    // changed is refused.
    finder_record reserved = cases[0].record;
    reserved.set_word(4, 1);
    std::string a, m, g;
    EXPECT_FALSE(finder_accepts(reserved, a, m, g));
    // On acceptance the three strings receive the new values in text form, in the order address,
    // netmask, gateway.
    ASSERT_TRUE(finder_accepts(cases[0].record, a, m, g));
    EXPECT_EQ(a + " " + m + " " + g, "10.0.0.5 255.0.0.0 10.0.0.1");

    // Applying: the new values are saved and the unit reboots; the same values again change nothing.
    shell.clear();
    // The accepted record is applied through the shared instance and so writes to the global
    // settings. From here on the unit has the new address, which the second record has to take
    // into account.
    broadcast::instance().apply_address(cases[0].record);
    EXPECT_EQ(settings_text(g_system_config.ip), "10.0.0.5");
    EXPECT_EQ(settings_text(g_system_config.netmask), "255.0.0.0");
    EXPECT_EQ(settings_text(g_system_config.gateway), "10.0.0.1");
    EXPECT_EQ(actions, std::vector<std::string>{"save"});
    EXPECT_TRUE(ran(shell, "reboot -d 2 &"));
    // Both records are cleared by hand because this path does not go through serve(), which would
    // empty actions.
    actions.clear();
    shell.clear();
    // The current address and mask named here are the new ones. With the old ones the record would
    // be refused as meant for another unit, and the test would not show that equal values cause
    // neither a save nor a reboot.
    finder_record again = set_record(string_to_ip("10.0.0.5"), string_to_ip("255.0.0.0"),
                                     "10.0.0.5", "255.0.0.0", "10.0.0.1", 0xCC);
    broadcast::instance().apply_address(again);
    EXPECT_TRUE(actions.empty());
    EXPECT_TRUE(shell.texts().empty());
}

} // namespace
