// The platform lock and state that every operation family shares, the call journal
// and the failures injected into the next call of an operation.
#include "platform/mpp/mpp_core.h"

namespace {

// Guards the journal and the faults and is separate from mpp_lock(), so mpp_enter works whether or
// not the caller holds that lock.
std::mutex journal_mutex;
bool journal_on = false;
std::vector<std::string> journal;
std::map<std::string, HI_S32> faults;

} // namespace

std::mutex& mpp_lock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

mpp_state& mpp()
{
    static mpp_state* state = new mpp_state;
    return *state;
}

HI_S32 mpp_enter(const char* operation, int a, int b)
{
    std::lock_guard<std::mutex> guard(journal_mutex);
    if (journal_on) {
        std::string line = operation;
        // A negative number means no object and is left out: ("NAME", 2, -1) is recorded as "NAME
        // 2".
        if (a >= 0)
            line += " " + std::to_string(a);
        if (b >= 0)
            line += " " + std::to_string(b);
        journal.push_back(line);
    }
    auto it = faults.find(operation);
    if (it == faults.end())
        return 0;
    HI_S32 code = it->second;
    // A fault fires once: the next call of the same operation finds nothing and returns 0.
    faults.erase(it);
    return code;
}

void mpp_control_fail_next(const std::string& operation, int32_t code)
{
    std::lock_guard<std::mutex> guard(journal_mutex);
    // A second fault for the same operation replaces the first; they do not queue.
    faults[operation] = code;
}

void mpp_control_clear_faults()
{
    std::lock_guard<std::mutex> guard(journal_mutex);
    faults.clear();
}

void mpp_control_journal(bool on)
{
    std::lock_guard<std::mutex> guard(journal_mutex);
    journal_on = on;
    // Switching on or off drops what was recorded, so take the journal before turning it off.
    journal.clear();
}

std::vector<std::string> mpp_control_take_journal()
{
    std::lock_guard<std::mutex> guard(journal_mutex);
    std::vector<std::string> out;
    out.swap(journal);
    return out;
}
