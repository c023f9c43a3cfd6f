// libFuzzer target: what the CA sends back, read as the client reads it. Every reader gets the
// same text (directory, account, order, authorization, problem, renewal information, and the
// Retry-After header), so a kept input replays as it was found. Reading gives a value or an
// error, never a crash, a wait within bounds and no renewal window that ends before it starts.
#include <chrono>
#include <cstdlib>

#include "acme/resources.h"
#include "fuzz_input.h"
#include "net/retry_after.h"

using namespace certnook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::as_text(data, size));
    const std::string url = "https://ca.test/acme/x/1";
    (void)acme::parse_directory(text);
    (void)acme::parse_account_status(text);
    if (auto order = acme::parse_order(text, url); order && order->error)
        (void)acme::problem_text(*order->error);
    if (auto authz = acme::parse_authorization(text, url)) {
        for (const auto& c : authz->challenges)
            if (c.error) (void)acme::problem_text(*c.error);
        (void)authz->find("dns-01");
    }
    if (auto problem = acme::parse_problem(text)) (void)acme::problem_text(*problem);
    // A fixed "now", so a finding replays the same way.
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
    if (auto info = acme::parse_renewal_info(text, text, now);
        info && info->window_end < info->window_start)
        std::abort();
    auto wait = net::parse_retry_after(text, now);
    if (wait && (*wait < std::chrono::milliseconds(0) || *wait > net::kMaxRetryAfter))
        std::abort();
    return 0;
}
