#pragma once
// Waiting for something another thread or process brings about: polls `done` until it comes
// true or `limit` passes (generous, so a loaded machine does not fail the test; the usual
// case returns at the first few polls).
#include <chrono>
#include <thread>

namespace certnook::testing_support {

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace certnook::testing_support
