#include "web/onvif_media.h"

#include <cstdio>
#include <cstdlib>

#include "core/settings.h"
#include "web/api_actions.h"
#include "web/api_text_rules.h"
#include "web/onvif_soap.h"

namespace {

const char k_multicast_none[] =
    "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address>"
    "<tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
    "<tt:SessionTimeout>PT0S</tt:SessionTimeout>";

const std::string k_video_encoder_fields =
    std::string("<tt:Name>VideoEncoderConfig%%index%%</tt:Name><tt:UseCount>2</tt:UseCount>"
                "<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>%%video_width%%</tt:Width>"
                "<tt:Height>%%video_height%%</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality>"
                "<tt:RateControl><tt:FrameRateLimit>%%video_framerate%%</tt:FrameRateLimit>"
                "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>512</tt:BitrateLimit></tt:RateControl>"
                "<tt:H264><tt:GovLength>30</tt:GovLength><tt:H264Profile>Baseline</tt:H264Profile></tt:H264>") +
    k_multicast_none;

const std::string k_audio_encoder_fields =
    std::string("<tt:Name>AudioEncoderConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>G711</tt:Encoding>"
                "<tt:Bitrate>%%audio_bitrate%%</tt:Bitrate><tt:SampleRate>%%audio_samplerate%%</tt:SampleRate>") +
    k_multicast_none;

const std::string k_profile_text =
    "<tt:Name>Stream%%index%%</tt:Name>"
    "<tt:VideoSourceConfiguration token=\"VideoSourceToken\"><tt:Name>VideoSourceConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:SourceToken>VideoSourceToken</tt:SourceToken>"
    "<tt:Bounds height=\"%%video_height%%\" width=\"%%video_width%%\" y=\"0\" x=\"0\"></tt:Bounds>"
    "</tt:VideoSourceConfiguration>"
    "<tt:AudioSourceConfiguration token=\"AudioSourceToken\"><tt:Name>AudioSourceConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken</tt:SourceToken></tt:AudioSourceConfiguration>"
    "<tt:VideoEncoderConfiguration token=\"BrevanVEncoderToken%%index%%\">" +
    k_video_encoder_fields +
    "</tt:VideoEncoderConfiguration>"
    "<tt:AudioEncoderConfiguration token=\"BrevanAEncoderToken\">" +
    k_audio_encoder_fields + "</tt:AudioEncoderConfiguration>";

const char k_stream_uri[] =
    "<SOAP-ENV:Body><trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>%%uri%%</tt:Uri>"
    "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
    "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse></SOAP-ENV:Body>";

const char k_audio_encoder_options[] =
    "<SOAP-ENV:Body><trt:GetAudioEncoderConfigurationOptionsResponse><trt:Options><tt:Options>"
    "<tt:Encoding>G711</tt:Encoding><tt:BitrateList><tt:Items>64</tt:Items></tt:BitrateList>"
    "<tt:SampleRateList><tt:Items>8</tt:Items></tt:SampleRateList></tt:Options></trt:Options>"
    "</trt:GetAudioEncoderConfigurationOptionsResponse></SOAP-ENV:Body>";

const char k_video_encoder_options[] =
    "<SOAP-ENV:Body><trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options>"
    "<tt:QualityRange><tt:Min>1</tt:Min><tt:Max>5</tt:Max></tt:QualityRange><tt:H264>"
    "<tt:ResolutionsAvailable><tt:Width>3840</tt:Width><tt:Height>2160</tt:Height></tt:ResolutionsAvailable>"
    "<tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:ResolutionsAvailable>"
    "<tt:ResolutionsAvailable><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:ResolutionsAvailable>"
    "<tt:GovLengthRange><tt:Min>1</tt:Min><tt:Max>300</tt:Max></tt:GovLengthRange>"
    "<tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>30</tt:Max></tt:FrameRateRange>"
    "<tt:EncodingIntervalRange><tt:Min>1</tt:Min><tt:Max>1</tt:Max></tt:EncodingIntervalRange>"
    "<tt:H264ProfilesSupported>Baseline</tt:H264ProfilesSupported>"
    "<tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported></tt:H264></trt:Options>"
    "</trt:GetVideoEncoderConfigurationOptionsResponse></SOAP-ENV:Body>";

const char k_audio_source_configurations[] =
    "<SOAP-ENV:Body><trt:GetAudioSourceConfigurationsResponse><trt:Configurations token=\"AudioSourceToken\">"
    "<tt:Name>AudioSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken</tt:SourceToken>"
    "</trt:Configurations></trt:GetAudioSourceConfigurationsResponse></SOAP-ENV:Body>";

const char k_video_source_fields[] =
    "<tt:Name>VideoSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>VideoSourceToken</tt:SourceToken>"
    "<tt:Bounds x=\"0\" y=\"0\" width=\"%%video_width%%\" height=\"%%video_height%%\"/>";

const char k_video_sources[] =
    "<SOAP-ENV:Body><trt:GetVideoSourcesResponse><trt:VideoSources token=\"VideoSourceToken\">"
    "<tt:Framerate>%%video_fps%%</tt:Framerate><tt:Resolution><tt:Width>%%video_width%%</tt:Width>"
    "<tt:Height>%%video_height%%</tt:Height></tt:Resolution><tt:Imaging><tt:Brightness>50</tt:Brightness>"
    "<tt:ColorSaturation>50</tt:ColorSaturation><tt:Contrast>50</tt:Contrast>"
    "<tt:BacklightCompensation><tt:Mode>OFF</tt:Mode><tt:Level>0</tt:Level></tt:BacklightCompensation>"
    "<tt:Exposure><tt:Mode>AUTO</tt:Mode><tt:Priority>LowNoise</tt:Priority>"
    "<tt:Window bottom=\"0\" top=\"0\" right=\"0\" left=\"0\"/><tt:MinExposureTime>10</tt:MinExposureTime>"
    "<tt:MaxExposureTime>40000</tt:MaxExposureTime><tt:MinGain>0</tt:MinGain><tt:MaxGain>100</tt:MaxGain>"
    "<tt:MinIris>0</tt:MinIris><tt:MaxIris>0</tt:MaxIris><tt:ExposureTime>40000</tt:ExposureTime>"
    "<tt:Gain>100</tt:Gain><tt:Iris>0</tt:Iris></tt:Exposure><tt:IrCutFilter>AUTO</tt:IrCutFilter>"
    "<tt:Sharpness>50</tt:Sharpness><tt:WideDynamicRange><tt:Mode>OFF</tt:Mode><tt:Level>0</tt:Level>"
    "</tt:WideDynamicRange><tt:WhiteBalance><tt:Mode>AUTO</tt:Mode><tt:CrGain>0</tt:CrGain><tt:CbGain>0</tt:CbGain>"
    "</tt:WhiteBalance></tt:Imaging></trt:VideoSources></trt:GetVideoSourcesResponse></SOAP-ENV:Body>";

#define YCBCR "http://www.onvif.org/ver10/colorspace/YCbCr"

const char k_osd_options[] =
    "<SOAP-ENV:Body><trt:GetOSDOptionsResponse><trt:OSDOptions>"
    "<tt:MaximumNumberOfOSDs Total=\"10\" Image=\"4\" PlainText=\"5\" Date=\"1\" Time=\"1\" DateAndTime=\"1\">"
    "</tt:MaximumNumberOfOSDs><tt:Type>Text</tt:Type><tt:PositionOption>UpperLeft</tt:PositionOption>"
    "<tt:PositionOption>LowerLeft</tt:PositionOption><tt:PositionOption>Custom</tt:PositionOption>"
    "<tt:TextOption><tt:Type>Plain</tt:Type><tt:Type>Date</tt:Type><tt:Type>Time</tt:Type>"
    "<tt:Type>DateAndTime</tt:Type><tt:FontSizeRange><tt:Min>8</tt:Min><tt:Max>72</tt:Max></tt:FontSizeRange>"
    "<tt:DateFormat>MM/dd/yyyy</tt:DateFormat><tt:DateFormat>dd/MM/yyyy</tt:DateFormat>"
    "<tt:DateFormat>yyyy/MM/dd</tt:DateFormat><tt:DateFormat>yyyy-MM-dd</tt:DateFormat>"
    "<tt:TimeFormat>hh:mm:ss tt</tt:TimeFormat><tt:TimeFormat>HH:mm:ss</tt:TimeFormat>"
    "<tt:FontColor><tt:Color><tt:ColorspaceRange>"
    "<tt:X><tt:Min>0.000000</tt:Min><tt:Max>255.000000</tt:Max></tt:X>"
    "<tt:Y><tt:Min>0.000000</tt:Min><tt:Max>255.000000</tt:Max></tt:Y>"
    "<tt:Z><tt:Min>0.000000</tt:Min><tt:Max>255.000000</tt:Max></tt:Z>"
    "<tt:Colorspace>" YCBCR "</tt:Colorspace></tt:ColorspaceRange></tt:Color></tt:FontColor></tt:TextOption>"
    "</trt:OSDOptions></trt:GetOSDOptionsResponse></SOAP-ENV:Body>";

#define OSD_COLOR                                                                                                  \
    "<tt:FontColor><tt:Color X=\"0.000000\" Y=\"0.000000\" Z=\"0.000000\" Colorspace=\"" YCBCR "\" />"            \
    "</tt:FontColor>"

const char k_osds[] =
    "<SOAP-ENV:Body><trt:GetOSDsResponse>"
    "<trt:OSDs token=\"OsdToken_101\"><tt:VideoSourceConfigurationToken>VideoSourceToken"
    "</tt:VideoSourceConfigurationToken><tt:Type>Text</tt:Type><tt:Position><tt:Type>Custom</tt:Type>"
    "<tt:Pos x=\"-1.000000\" y=\"0.888889\" /></tt:Position><tt:TextString><tt:Type>DateAndTime</tt:Type>"
    "<tt:DateFormat>yyyy/MM/dd</tt:DateFormat><tt:TimeFormat>HH:mm:ss</tt:TimeFormat>"
    "<tt:FontSize>32</tt:FontSize>" OSD_COLOR
    "<tt:Extension><tt:ChannelName>false</tt:ChannelName></tt:Extension></tt:TextString></trt:OSDs>"
    "<trt:OSDs token=\"OsdToken_100\"><tt:VideoSourceConfigurationToken>VideoSourceToken"
    "</tt:VideoSourceConfigurationToken><tt:Type>Text</tt:Type><tt:Position><tt:Type>Custom</tt:Type>"
    "<tt:Pos x=\"0.818182\" y=\"0.888889\" /></tt:Position><tt:TextString><tt:Type>Plain</tt:Type>"
    "<tt:FontSize>32</tt:FontSize>" OSD_COLOR "<tt:PlainText>%%channel_name%%</tt:PlainText>"
    "<tt:Extension><tt:ChannelName>true</tt:ChannelName></tt:Extension></tt:TextString></trt:OSDs>"
    "</trt:GetOSDsResponse></SOAP-ENV:Body>";

const char k_set_osd[] = "<SOAP-ENV:Body><tds:SetOSDResponse></tds:SetOSDResponse></SOAP-ENV:Body>";

const char k_users[] =
    "<SOAP-ENV:Body><tds:GetUsersResponse><tds:User><tt:Username>admin</tt:Username>"
    "<tt:UserLevel>Administrator</tt:UserLevel></tds:User></tds:GetUsersResponse></SOAP-ENV:Body>";

const stream_config& stream_of(int channel) { return g_group_config[channel / 4].stream[channel % 4]; }

bool has_profile(int channel)
{
    const stream_config& s = stream_of(channel);
    return s.venc_enable.load() != 0 && s.rtsp_enable.load() != 0;
}

int audio_samplerate(int group)
{
    const group_config& g = g_group_config[group];
    if (g.rtsp_g711_8k.load())
        return 8000;
    return g.aenc_samplerate ? int(g.aenc_samplerate) : 8000;
}

onvif_values channel_values(int channel)
{
    const stream_config& s = stream_of(channel);
    int rate = audio_samplerate(channel / 4);
    return {{"%%index%%", std::to_string(channel)},
            {"%%video_width%%", std::to_string(s.venc_width.load())},
            {"%%video_height%%", std::to_string(s.venc_height.load())},
            {"%%video_framerate%%", std::to_string(s.venc_framerate.load())},
            {"%%audio_samplerate%%", std::to_string(rate)},
            {"%%audio_bitrate%%", std::to_string(int64_t(rate) * 8)}};
}

onvif_values source_values()
{
    const group_config& g = g_group_config[0];
    return {{"%%video_width%%", std::to_string(g.vi_cap_width.load())},
            {"%%video_height%%", std::to_string(g.vi_cap_height.load())},
            {"%%video_fps%%", std::to_string(g.vi_cap_framerate.load())}};
}

void reply(onvif_request& r, const std::string& body) { onvif_wrap(r.output, body); }

// Every channel with a profile, ascending, each as open + filled text + close.
std::string listing(const std::string& open_stem, const std::string& text, const std::string& close)
{
    std::string out;
    for (int channel = 0; channel < 16; ++channel)
        if (has_profile(channel))
            out += onvif_fill(open_stem + "%%index%%\">" + text + close, channel_values(channel));
    return out;
}

void get_profiles(onvif_request& r)
{
    reply(r, "<SOAP-ENV:Body><trt:GetProfilesResponse>" +
                 listing("<trt:Profiles fixed=\"true\" token=\"BrevanProfile", k_profile_text, "</trt:Profiles>") +
                 "</trt:GetProfilesResponse></SOAP-ENV:Body>");
}

void get_profile(onvif_request& r)
{
    int channel = onvif_token_channel(r.body, "BrevanProfile");
    if (channel < 0)
        return;
    std::string inner;
    if (has_profile(channel))
        inner = onvif_fill("<trt:Profile fixed=\"true\" token=\"BrevanProfile%%index%%\">" + k_profile_text +
                               "</trt:Profile>",
                           channel_values(channel));
    reply(r, "<SOAP-ENV:Body><trt:GetProfileResponse>" + inner + "</trt:GetProfileResponse></SOAP-ENV:Body>");
}

void get_stream_uri(onvif_request& r)
{
    int channel = onvif_token_channel(r.body, "BrevanProfile");
    if (channel < 0)
        return;
    const stream_config& s = stream_of(channel);
    std::string uri;
    if (s.rtsp_enable.load())
        uri = "rtsp://" + r.address + settings_text(s.rtsp_uri);
    reply(r, onvif_fill(k_stream_uri, {{"%%uri%%", uri}}));
}

void get_audio_encoder_options(onvif_request& r) { reply(r, k_audio_encoder_options); }
void get_video_encoder_options(onvif_request& r) { reply(r, k_video_encoder_options); }

std::string fixed_audio_encoder(const char* element)
{
    return onvif_fill(std::string("<") + element + " token=\"BrevanAEncoderToken\">" + k_audio_encoder_fields +
                          "</" + element + ">",
                      {{"%%audio_bitrate%%", "64"}, {"%%audio_samplerate%%", "8"}});
}

void get_audio_encoder_configurations(onvif_request& r)
{
    reply(r, "<SOAP-ENV:Body><trt:GetAudioEncoderConfigurationsResponse>" + fixed_audio_encoder("trt:Configurations") +
                 "</trt:GetAudioEncoderConfigurationsResponse></SOAP-ENV:Body>");
}

void get_audio_encoder_configuration(onvif_request& r)
{
    reply(r, "<SOAP-ENV:Body><trt:GetAudioEncoderConfigurationResponse>" + fixed_audio_encoder("trt:Configuration") +
                 "</trt:GetAudioEncoderConfigurationResponse></SOAP-ENV:Body>");
}

void get_video_encoder_configurations(onvif_request& r)
{
    reply(r, "<SOAP-ENV:Body><trt:GetVideoEncoderConfigurationsResponse>" +
                 listing("<trt:Configurations token=\"BrevanVEncoderToken", k_video_encoder_fields,
                         "</trt:Configurations>") +
                 "</trt:GetVideoEncoderConfigurationsResponse></SOAP-ENV:Body>");
}

void get_video_encoder_configuration(onvif_request& r)
{
    int channel = onvif_token_channel(r.body, "BrevanVEncoderToken");
    if (channel < 0)
        return;
    reply(r, "<SOAP-ENV:Body><trt:GetVideoEncoderConfigurationResponse>" +
                 onvif_fill("<trt:Configuration token=\"BrevanVEncoderToken%%index%%\">" + k_video_encoder_fields +
                                "</trt:Configuration>",
                            channel_values(channel)) +
                 "</trt:GetVideoEncoderConfigurationResponse></SOAP-ENV:Body>");
}

void get_audio_source_configurations(onvif_request& r) { reply(r, k_audio_source_configurations); }

void get_video_source_configurations(onvif_request& r)
{
    reply(r, onvif_fill(std::string("<SOAP-ENV:Body><trt:GetVideoSourceConfigurationsResponse>"
                                    "<trt:Configurations token=\"VideoSourceToken\">") +
                            k_video_source_fields +
                            "</trt:Configurations></trt:GetVideoSourceConfigurationsResponse></SOAP-ENV:Body>",
                        source_values()));
}

void get_video_source_configuration(onvif_request& r)
{
    reply(r, onvif_fill(std::string("<SOAP-ENV:Body><trt:GetVideoSourceConfigurationResponse>"
                                    "<trt:Configuration token=\"VideoSourceToken\">") +
                            k_video_source_fields +
                            "</trt:Configuration></trt:GetVideoSourceConfigurationResponse></SOAP-ENV:Body>",
                        source_values()));
}

void get_video_sources(onvif_request& r) { reply(r, onvif_fill(k_video_sources, source_values())); }
void get_osd_options(onvif_request& r) { reply(r, k_osd_options); }

void get_osds(onvif_request& r)
{
    reply(r, onvif_fill(k_osds, {{"%%channel_name%%", settings_text(g_group_config[0].stream[0].osd[1].txt)}}));
}

// The overlay text arrives escaped as XML; it is stored as the characters it
// stands for, under the web API's rule for overlay texts.
void set_osd(onvif_request& r)
{
    static const char open[] = "<tt:PlainText>";
    if (onvif_refused_for_reset(r.output))
        return;
    if (r.body.find("OsdToken_100") != std::string::npos) {
        size_t p = r.body.find(open);
        if (p != std::string::npos) {
            p += sizeof open - 1;
            size_t end = r.body.find("</tt:PlainText>", p);
            std::string text = xml_unescape(r.body.substr(p, end == std::string::npos ? std::string::npos : end - p));
            if (!text_chars_ok(text_kind::free_text, text) || !settings_text_acceptable(text)) {
                onvif_invalid_value(r.output, "ter:InvalidOSD");
                return;
            }
            std::string& field = g_group_config[0].stream[0].osd[1].txt;
            if (text != settings_text(field)) {
                set_settings_text(field, text);
                api_actions().save_config();
                api_actions().pipeline_restart();
            }
        }
    }
    reply(r, k_set_osd);
}

void get_users(onvif_request& r)
{
    r.output += onvif_envelope_start();
    r.output += "<SOAP-ENV:Header></SOAP-ENV:Header>";
    r.output += k_users;
    r.output += onvif_envelope_end;
}

// Every name stands before the shorter names it contains.
const onvif_operation k_media_operations[] = {
    {"GetProfiles", get_profiles, false},
    {"GetProfile", get_profile, false},
    {"GetStreamUri", get_stream_uri, false},
    {"GetAudioEncoderConfigurationOptions", get_audio_encoder_options, false},
    {"GetVideoEncoderConfigurationOptions", get_video_encoder_options, false},
    {"GetAudioEncoderConfigurations", get_audio_encoder_configurations, false},
    {"GetVideoEncoderConfigurations", get_video_encoder_configurations, false},
    {"GetAudioEncoderConfiguration", get_audio_encoder_configuration, false},
    {"GetVideoEncoderConfiguration", get_video_encoder_configuration, false},
    {"GetAudioSourceConfigurations", get_audio_source_configurations, false},
    {"GetVideoSourceConfigurations", get_video_source_configurations, false},
    {"GetVideoSourceConfiguration", get_video_source_configuration, false},
    {"GetVideoSources", get_video_sources, false},
    {"GetOSDOptions", get_osd_options, false},
    {"GetOSDs", get_osds, false},
    {"SetOSD", set_osd, true},
    {"GetUsers", get_users, false},
};

} // namespace

onvif_result onvif_media(std::string& output, const std::string& body, const std::string& address, bool may_change)
{
    onvif_request r{output, body, address};
    // A media name with nothing written (a token naming no channel) gets an
    // InvalidArgVal fault; a body that names no media operation, none here.
    bool named = false;
    for (const auto& op : k_media_operations)
        named = named || body.find(op.name) != std::string::npos;
    if (!named) {
        puts("onvif_media");
        return onvif_result::none;
    }
    return onvif_dispatch(k_media_operations, r, may_change);
}
