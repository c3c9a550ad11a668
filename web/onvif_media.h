// The ONVIF media service: the unit's streams as media profiles (one per encoder
// channel with its encoder and RTSP output on), their encoder configurations, the
// RTSP address that plays each, the video source and the overlays, and the one
// overlay text a client may change. Replies go inside the envelope of the device
// service; a dispatcher writes nothing when the body names none of its operations
// or a token names no channel.
#pragma once

#include <string>

#include "web/onvif_device.h"

// SetOSD changes the overlay only when may_change is set; otherwise it answers a
// NotAuthorized fault.
onvif_result onvif_media(std::string& output, const std::string& body, const std::string& address, bool may_change);
