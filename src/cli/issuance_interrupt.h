#pragma once
// Ctrl-C (SIGINT) or SIGTERM while a command issues a certificate: the issuance stops at its
// next step and removes the challenge records it published, then the command exits with
// 128 + the signal's number, saying what it removed. The clean-up is bounded (a few seconds
// per record, half a minute in all); a second signal ends the process at once.
#include "base/go_on.h"

namespace certnook::cli {

class IssuanceInterrupt {
  public:
    // Takes the stop signals from now on: construct before any thread starts.
    IssuanceInterrupt();

    // Fails once a stop signal came; install it around the issuance.
    static GoOnCheck check();

    // After the issuance: when a stop signal came, says whether its records were removed and
    // ends the process. Returns otherwise.
    static void ExitIfInterrupted();
};

}  // namespace certnook::cli
