// The unit's status document: versions and times, load and memory, the recording
// disk, the network, the modem and Wi-Fi, and per input its audio, its capture
// state and per stream the encoder's queue, its main settings and its URLs.
#pragma once

#include "core/xml_stream.h"

// Appends the status elements to xml; a failed query shows as zeros.
void status_xml(xml_stream& xml);
