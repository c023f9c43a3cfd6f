/*
 * Setting or unsetting a variable first saves its current value, or its absence, and the
 * destructor replays those saves from last to first.
 */
#pragma once
// Environment variables set or removed for one test and put back as they were afterwards.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace certnook::testing_support {

class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        // Reverse order matters once a name is changed twice. With A absent, set(A, 1) then set(A,
        // 2) saves "absent", then 1; going backwards writes 1 and then removes A, while going
        // forwards would leave A at 1.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                platform::set_env(it->first, *it->second);
            else
                platform::unset_env(it->first);
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        platform::set_env(name, value);
    }
    void unset(const std::string& name) {
        remember(name);
        platform::unset_env(name);
    }

  private:
    void remember(const std::string& name) {
        saved_.emplace_back(name, platform::get_env(name.c_str()));
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace certnook::testing_support
