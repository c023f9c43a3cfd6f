#pragma once

namespace certnook::cli {

struct LogFiles {
    int out_fd = -1;  // log/out.log
    int err_fd = -1;  // log/err.log
};

// Creates log/ under the working directory when missing and opens both files for appending.
// An open failure is silent: that descriptor stays -1.
LogFiles initLog();

}  // namespace certnook::cli
