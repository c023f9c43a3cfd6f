#pragma once
// `start` reports what became of the background copy instead of assuming it came up: a copy
// that dies at once (no configuration in its folder, port clash of the control socket, ...)
// would otherwise be announced as started.
#include <chrono>
#include <string>

namespace certnook::service {

enum class StartOutcome { kListening, kEnded, kStillStarting };

// Watches the copy `pid` (our child) until its control socket at `socket_path` has been
// (re)made after `spawned_at_ns`, or it has ended, or `bound` passes. The socket file is
// looked at rather than connected to: a probe connection would show up in the service's log.
StartOutcome WaitForBackgroundCopy(long long pid, const std::string& socket_path,
                                   long long spawned_at_ns, std::chrono::milliseconds bound);

// The last `max_lines` lines of `text` from byte `offset` on (what the copy added to a log).
std::string TailFrom(const std::string& text, long long offset, int max_lines);

}  // namespace certnook::service
