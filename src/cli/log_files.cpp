/*
 * Prepares the log folder and opens the two log files whose descriptors the command context
 * carries.
 */
#include "cli/log_files.h"

#include "log/log.h"
#include "platform/fs.h"

namespace certnook::cli {

LogFiles initLog() {
    // The folder depends on the working directory, so a change to the home folder has to come
    // before this call.
    auto cwd = platform::current_dir();
    if (!cwd)
        log::fatalf("Failed to get current working directory: %s", cwd.error().message.c_str());
    std::string dir = *cwd + "/log";
    if (platform::path_state(dir) == platform::PathState::kMissing) {
        if (auto made = platform::make_dir(dir, 0777); !made)
            log::fatalf("Failed to create directory: %s", made.error().message.c_str());
    }
    LogFiles files;
    files.out_fd = platform::open_append(dir + "/out.log", 0644);
    files.err_fd = platform::open_append(dir + "/err.log", 0644);
    return files;
}

}  // namespace certnook::cli
