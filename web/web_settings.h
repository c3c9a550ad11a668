// The settings the web server reads, taken from the settings store at each use
// (text settings under the store's lock), so that changes apply at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "web/http_access.h"
#include "web/http_live_streams.h"

bool web_setting_no_auth();
std::string web_setting_password();
http_access_settings web_access_settings();
bool web_setting_firmware_download();
// The path equals the http_hls_fmp4_uri of a stream whose http_hls_fmp4_enable is set.
bool web_setting_is_fmp4_playlist(const std::string& path);
uint32_t web_setting_hls_buffer_number();
uint32_t web_setting_hls_splitter_time();
bool web_setting_audio_only();
// The longest send queue of a connection in packets (net_packet_drop_threshold).
uint32_t web_setting_drop_threshold();
uint32_t web_setting_http_port();
// The seven live URIs of every stream.
std::array<stream_uris, http_stream_count> web_setting_stream_uris();
// The stream's multicast output carries private packets (multicast_enable and rtp_multicast 3).
bool web_setting_private_udp_wanted(int stream);
uint32_t web_setting_private_chunk_size();
bool web_setting_pte_g711(int group);
// The directory of the executable, ending with '/'.
std::string web_root_dir();
// MemFree + Buffers + Cached in megabytes.
int web_free_memory_mb();
// Reboots the unit in the background (the web server could not listen at all).
void web_reboot_in_background();
