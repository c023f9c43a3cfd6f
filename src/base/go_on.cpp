#include "base/go_on.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace certnook {
namespace {

// A plain pointer, not a vector: the Windows build's runtime crashes at the exit of a thread
// whose thread_local objects have destructors. Set while a scope is open on the thread.
thread_local std::vector<GoOnCheck>* checks = nullptr;

// How long a sleeping issuance may miss a failed check: short beside any wait it is in.
constexpr std::chrono::milliseconds kStep{100};

}  // namespace

GoOnScope::GoOnScope(GoOnCheck check) {
    if (!checks) checks = new std::vector<GoOnCheck>;
    checks->push_back(std::move(check));
}

GoOnScope::~GoOnScope() {
    checks->pop_back();
    if (checks->empty()) {
        delete checks;
        checks = nullptr;
    }
}

Status may_go_on() {
    if (!checks) return {};
    for (const auto& check : *checks) {
        if (!check) continue;
        if (auto s = check(); !s) return s;
    }
    return {};
}

GoOnCheck current_go_on() {
    if (!checks) return nullptr;
    return [copy = *checks]() -> Status {
        for (const auto& check : copy) {
            if (!check) continue;
            if (auto s = check(); !s) return s;
        }
        return {};
    };
}

Status pause_unless_stopped(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (auto s = may_go_on(); !s) return s;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return {};
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kStep));
    }
}

}  // namespace certnook
