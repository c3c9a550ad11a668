// Helpers of the output tests: a recorder of what the outputs hand on (through the
// carrier tap), and settings with every output switched off.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "outputs/output_carriers.h"

struct carried {
    carrier_unit unit;
    int stream;
    std::vector<uint8_t> bytes;
    int flag;
    uint32_t duration_ms;
    uint64_t sequence;
};

// Records every carrier event while it exists (one at a time).
class carrier_recorder {
public:
    carrier_recorder();
    ~carrier_recorder();
    std::vector<carried> take(carrier_unit unit, int stream = -1);
    std::vector<carried> all();
    void clear();
    // Waits up to timeout_ms until pred holds for the events so far.
    bool wait_until(const std::function<bool(const std::vector<carried>&)>& pred, int timeout_ms);
};

// Defaults, then every output and encoder of every stream off and every group
// without audio; tests switch on what they need.
void quiet_output_settings();

// The bytes of all events, joined.
std::vector<uint8_t> joined(const std::vector<carried>& events);

// A path in the test program's scratch folder (removed when the program ends).
std::string temp_path(const std::string& name);
bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
