#pragma once
// Whether work running on this thread may go on. An issuance asks before each step that costs
// at the certificate authority (the order, answering the challenges, the finalisation) and
// between the polls of its waits, and gives up with the first failing check's error: an
// issuance whose entry claim ran out, or a command interrupted by Ctrl-C, stops there instead
// of ordering a certificate nobody will keep. Checks are installed per thread, so the callers
// that wrap an issuance need no change to the functions between them and the steps.
#include <chrono>
#include <functional>

#include "base/result.h"

namespace certnook {

// Ok to go on, or why not.
using GoOnCheck = std::function<Status()>;

// Adds `check` to the calling thread's checks while in scope.
class GoOnScope {
  public:
    explicit GoOnScope(GoOnCheck check);
    ~GoOnScope();
    GoOnScope(const GoOnScope&) = delete;
    GoOnScope& operator=(const GoOnScope&) = delete;
};

// Ok while every check of this thread passes, else the first failure.
Status may_go_on();

// This thread's checks as one, for a helper thread to install (null when there are none).
GoOnCheck current_go_on();

// Sleeps for `d`, in short steps, unless a check fails first: then returns its failure at once.
Status pause_unless_stopped(std::chrono::milliseconds d);

}  // namespace certnook
