/*
 * Turns the first stop signal into a flag that the issuance polls, and bounds the clean-up that
 * follows. The constructor's handler stores the signal's name in stopped_by; check() reads it to
 * fail the issuance's next step, and ExitIfInterrupted() reads it afterwards to report and exit.
 * Meanwhile a detached thread counts down, so the process ends by whichever comes first: the
 * command itself, that thread or a second signal.
 */
#include "cli/issuance_interrupt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "acme/kept_challenge_dns.h"
#include "log/log.h"
#include "platform/process.h"
#include "platform/stop_signals.h"

namespace certnook::cli {
namespace {

using std::chrono::seconds;

// How long the clean-up after a stop signal may take: each published record gets a few
// seconds, and a stuck DNS API cannot hold the terminal for long.
constexpr seconds kBase{5};
constexpr seconds kPerRecord{5};
constexpr seconds kMost{30};

constexpr const char* kLeftNote =
    "`certnook list` names them, and the entry's next issuance removes them";

// Null until the first stop signal, then that signal's name for the rest of the process. Only the
// pointer is kept, so the text must outlive the handler call.
std::atomic<const char*> stopped_by{nullptr};

int exit_code(std::string_view name) {
    // 128 + the signal's number, as a shell reports a process the signal ended.
    return name == "SIGTERM" ? 143 : 130;
}

// 0 records give 5 s, 2 give 15 s, and from 5 on the result stays at 30 s. A negative count is
// taken as 0.
seconds bound(int records) {
    return std::min(kMost, kBase + kPerRecord * std::max(records, 0));
}

// Ends the process once the clean-up has had its time.
void watch_clean_up(const char* name) {
    const auto start = std::chrono::steady_clock::now();
    int most = acme::KeptChallengeDns::outstanding();
    while (std::chrono::steady_clock::now() - start < bound(most)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The bound follows the highest count seen, so removing records does not shorten it: 3
        // records keep their 20 s after two are gone, and one published late extends it.
        most = std::max(most, acme::KeptChallengeDns::outstanding());
    }
    int left = acme::KeptChallengeDns::outstanding();
    if (left > 0)
        log::linef("Stopped by %s: %d challenge record(s) were not removed in %lld s; %s", name,
                   left, static_cast<long long>(bound(most).count()), kLeftNote);
    else
        log::linef("Stopped by %s: the issuance did not end in %lld s", name,
                   static_cast<long long>(bound(most).count()));
    platform::exit_now(exit_code(name));
}

}  // namespace

IssuanceInterrupt::IssuanceInterrupt() {
    platform::watch_service_signals([](platform::ServiceSignal signal, const char* name) {
        if (signal != platform::ServiceSignal::kStop) return;
        const char* first = nullptr;
        // The exchange succeeds only while stopped_by is null, so exactly one signal starts the
        // clean-up and any later one takes this branch.
        if (!stopped_by.compare_exchange_strong(first, name)) {
            int left = acme::KeptChallengeDns::outstanding();
            if (left > 0)
                log::linef("%s again: stopping at once; %d challenge record(s) are left at the "
                           "DNS provider; %s", name, left, kLeftNote);
            else
                log::linef("%s again: stopping at once", name);
            // The code is that of the second signal: SIGINT followed by SIGTERM exits with 143.
            platform::exit_now(exit_code(name));
        }
        log::linef("%s: stopping the issuance and removing the challenge records it published "
                   "(at most %lld s; a second signal stops at once)",
                   name,
                   static_cast<long long>(bound(acme::KeptChallengeDns::outstanding()).count()));
        // Waiting here would keep the handler from returning, so the countdown gets its own
        // thread.
        std::thread(watch_clean_up, name).detach();
    });
}

GoOnCheck IssuanceInterrupt::check() {
    return []() -> Status {
        // The lambda captures nothing and reads only the global flag, so a check does not depend
        // on an IssuanceInterrupt object.
        if (const char* name = stopped_by.load()) return fail(std::string("stopped by ") + name);
        return {};
    };
}

void IssuanceInterrupt::ExitIfInterrupted() {
    const char* name = stopped_by.load();
    if (!name) return;
    int left = acme::KeptChallengeDns::outstanding();
    if (left > 0)
        log::linef("Stopped by %s: %d challenge record(s) could not be removed; %s", name, left,
                   kLeftNote);
    else if (acme::KeptChallengeDns::published() > 0)
        log::linef("Stopped by %s: the challenge records the issuance published were removed",
                   name);
    else
        log::linef("Stopped by %s before any challenge record was published", name);
    platform::exit_now(exit_code(name));
}

}  // namespace certnook::cli
