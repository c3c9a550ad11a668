// The settings views of the web API: the network page, one input group, one stream,
// one overlay and the advanced page, each written as elements into an xml_stream.
// Passwords and keys are always shown empty. Each element's type, secrecy and shown
// name come from the settings key table; the input and overlay views show every
// stored key of their record in the table's order, so that a new key of those
// records is shown without more; the network, stream and advanced views list their
// elements in the order the page reads them, which differs from the file's.
#pragma once

#include "core/xml_stream.h"

// An index outside 0-3 is taken as 0.
void config_xml_network(xml_stream& xml);
void config_xml_input(xml_stream& xml, int g);
void config_xml_stream(xml_stream& xml, int g, int s);
void config_xml_osd(xml_stream& xml, int g, int s, int o);
void config_xml_advanced(xml_stream& xml);
