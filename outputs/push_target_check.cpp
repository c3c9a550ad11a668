#include "outputs/push_target_check.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

using steady = std::chrono::steady_clock;
// How long a target that answered a push counts as reachable without a test.
constexpr std::chrono::seconds answered_recently{120};
// A bound on the targets remembered: one per stream is the usual count.
constexpr size_t answered_limit = 64;

std::mutex check_mutex;
std::shared_ptr<const push_target_check> registered;
// When each push URL last connected; guarded by check_mutex.
std::map<std::string, steady::time_point> answered;

bool answered_recently_locked(const std::string& url)
{
    auto found = answered.find(url);
    return found != answered.end() && steady::now() - found->second < answered_recently;
}

} // namespace

void register_push_target_check(push_target_check check)
{
    auto next = check ? std::make_shared<const push_target_check>(std::move(check)) : nullptr;
    std::lock_guard<std::mutex> lock(check_mutex);
    registered = std::move(next);
}

bool push_target_reachable(const char* url)
{
    std::shared_ptr<const push_target_check> check;
    {
        std::lock_guard<std::mutex> lock(check_mutex);
        check = registered;
        if (check && url && answered_recently_locked(url))
            return true;
    }
    return check && (*check)(url);
}

void note_push_target_answered(const char* url)
{
    if (!url)
        return;
    std::lock_guard<std::mutex> lock(check_mutex);
    if (answered.size() >= answered_limit && !answered.count(url)) {
        auto oldest = answered.begin();
        for (auto it = answered.begin(); it != answered.end(); ++it)
            if (it->second < oldest->second)
                oldest = it;
        answered.erase(oldest);
    }
    answered[url] = steady::now();
}

void forget_push_targets_answered()
{
    std::lock_guard<std::mutex> lock(check_mutex);
    answered.clear();
}
