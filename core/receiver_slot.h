// One receiver that a higher layer registers with a lower one (a frame receiver of
// the pipeline, a byte sink of the outputs). The lower layer calls it on its hot
// path without knowing who is behind it; registering, replacing or clearing it is
// safe while calls run, and a call always sees one whole receiver.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

template <class Fn>
class receiver_slot {
public:
    // An empty std::function clears the slot.
    void set(Fn fn)
    {
        std::shared_ptr<const Fn> next;
        if constexpr (std::is_constructible_v<bool, const Fn&>) {
            if (fn)
                next = std::make_shared<const Fn>(std::move(fn));
        } else {
            next = std::make_shared<const Fn>(std::move(fn));
        }
        std::lock_guard<std::mutex> guard(mutex_);
        fn_.swap(next);
    }

    // The receiver registered now, or null; call it after this returns, so that no
    // lock is held while it runs.
    std::shared_ptr<const Fn> get() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return fn_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Fn> fn_;
};
