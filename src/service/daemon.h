#pragma once
// Background start and status: the PID file, the process lookup and the launch record of the
// background copy.
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace certnook::service {

// The exact value of GO_DAEMON that marks the background copy.
bool is_background_mark(const char* go_daemon_value);

// readPID: logs "Reading PID file...", the content, and the number or the failure. The content
// must be an optional sign and digits within a signed 64-bit integer, nothing else.
Result<long long> readPID();

// The parse step of readPID alone; the error text is what "Failed to parse PID:" shows.
Result<long long> parse_pid(const std::string& content);

// isRunning: logs "Checking if daemon is running...", then readPID's lines, "Found process:"
// and, when the lookup fails, "Failed to find process:". Running means a process with that ID
// exists and we may signal it.
bool isRunning();

// The same check with a third answer: kUnknown when a PID file is there but cannot be read.
// A PID file that does not name a live process means kNotRunning.
enum class RunState { kRunning, kNotRunning, kUnknown };
RunState run_state();

// Takes the service's lock (kLockFile in the working directory) for the rest of this process's
// life: false when another process holds it, that is a service runs in this folder already.
// The lock goes with the process, even one killed, so a crash leaves nothing to clean up.
Result<bool> HoldServiceLock();

// Whether a service holds the lock at `lock_path` now (tried, and let go at once).
Result<bool> ServiceLockHeld(const std::string& lock_path);

// Whether the PID file in the working directory names this process; false when there is none
// or it names another (a file that is not ours is never removed).
bool PidFileIsOurs();

// The background copy: our own executable, the same arguments, the environment with
// GO_DAEMON=1 (replacing any inherited GO_DAEMON) appended last, the executable's directory as
// working directory, and the two log files as standard output and error.
platform::LaunchRecord BuildLaunchRecord(const std::string& executable,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment,
                                         int out_log_fd, int err_log_fd);

}  // namespace certnook::service
