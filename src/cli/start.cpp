#include "cli/start.h"

#include "log/log.h"

namespace certnook::cli {

int Main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    log::fatal("not available in this build");
}

}  // namespace certnook::cli
