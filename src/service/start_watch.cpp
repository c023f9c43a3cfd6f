/*
 * Polls a freshly started child until it ends, renews its socket or runs out of time, and cuts the
 * newest lines from a text.
 */
#include "service/start_watch.h"

#include <thread>

#include "platform/fs.h"
#include "platform/process.h"

namespace certnook::service {

StartOutcome WaitForBackgroundCopy(long long pid, const std::string& socket_path,
                                   long long spawned_at_ns, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        if (platform::child_has_ended(pid)) return StartOutcome::kEnded;
        auto changed = platform::change_time_ns(socket_path);
        // A socket file left by an earlier run has an older change time, so it does not count.
        if (changed && *changed >= spawned_at_ns) return StartOutcome::kListening;
        if (std::chrono::steady_clock::now() >= deadline) return StartOutcome::kStillStarting;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// An offset that is negative or past the end means the whole text. "a\nb\nc\n" with max_lines 2
// gives "b\nc".
std::string TailFrom(const std::string& text, long long offset, int max_lines) {
    size_t from =
        offset > 0 && static_cast<size_t>(offset) <= text.size() ? static_cast<size_t>(offset) : 0;
    size_t end = text.size();
    while (end > from && text[end - 1] == '\n') --end;
    size_t begin = end;
    for (int lines = 0; begin > from; --begin) {
        if (text[begin - 1] == '\n' && ++lines == max_lines) break;
    }
    return text.substr(begin, end - begin);
}

}  // namespace certnook::service
