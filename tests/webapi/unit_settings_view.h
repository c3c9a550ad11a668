// What the whole-unit setter tests read back from a running unit: its settings file
// as key -> value, the element of a getter's document that shows a key, the lines of
// a setter's reply, and which refusals stop a whole request.
#pragma once

#include "core/settings_keys.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// Small pictures and inputs without signal keep the encoders of the sixteen streams cheap.
std::string small_unit_settings();

// Starts the unit with its inputs without signal, and waits for its web port and its
// first save of the settings file.
::testing::AssertionResult start_quiet_unit(unit_support::unit_process& unit);

// The settings file as key -> value; false (with the line) when a line is no
// "key:value" line or holds a character no settings text holds.
bool parse_settings(const std::string& text, std::map<std::string, std::string>& values, std::string& bad);

// The text of the element <tag> in the view (within <wifi id="N"> when block >= 0);
// false when the view has no such element. Entities are decoded.
bool view_element(const std::string& view, const std::string& tag, int block, std::string& value);

// One line of a setter's reply after the first: "NAME: REST" (name empty when the
// line has no ": ").
struct reply_line {
    std::string name;
    std::string rest;
};
std::vector<reply_line> reply_lines(const std::string& body);

// The value a "stored ..." line names; given when the line names none ("stored",
// "stored, applies at the next start").
std::string stored_value(const std::string& rest, const std::string& given);

// The refusals that stop the whole request, so that nothing of it is stored: a bad
// record index, a name given twice with different values, a request that names no
// setting, a text with characters that are not allowed; and the line of each other key
// of such a request ("not stored because of KEY").
bool refuses_whole_request(const std::string& reason);

// The key of a field of one record in the settings file ("g1_s1_venc_bitrate").
std::string file_key_of(const settings_key& stored, const key_index& index);

// The getters that may show a field of the scope for the record.
std::vector<std::string> candidate_views(key_scope scope, const key_index& index);
