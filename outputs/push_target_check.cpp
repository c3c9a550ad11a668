#include "outputs/push_target_check.h"

#include <memory>
#include <mutex>

namespace {

std::mutex check_mutex;
std::shared_ptr<const push_target_check> registered;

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
    }
    return check && (*check)(url);
}
