// The settings views of the web API: the network page, one input group, one stream,
// one overlay and the advanced page, each written as elements into an xml_stream.
// Passwords and keys are always shown empty.
#pragma once

#include "core/xml_stream.h"

// An index outside 0-3 is taken as 0.
void config_xml_network(xml_stream& xml);
void config_xml_input(xml_stream& xml, int g);
void config_xml_stream(xml_stream& xml, int g, int s);
void config_xml_osd(xml_stream& xml, int g, int s, int o);
void config_xml_advanced(xml_stream& xml);
