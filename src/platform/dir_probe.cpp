/*
 * Tests whether a directory can be created and written to by doing both, then removes the levels
 * that were missing before.
 */
#include "platform/dir_probe.h"

#include <vector>

#include "platform/fs.h"
#include "platform/staged_file.h"

namespace certnook::platform {

Status probe_writable_dir(const std::string& dir) {
    // The levels that do not exist yet, deepest first.
    std::vector<std::string> missing;
    for (std::string level = dir; !level.empty() && level != "." && level != "/";
         level = dir_name(level)) {
        if (path_state(level) != PathState::kMissing) break;
        missing.push_back(level);
        // Stops at a root that is its own parent, which would loop forever.
        if (dir_name(level) == level) break;
    }
    Status result = make_dir(dir, 0755, true);
    if (result) {
        auto probe = StagedFile::write(dir + "/.certnook-write-test", "", 0600);
        if (!probe) result = std::unexpected(probe.error());
    }  // the staged file removes itself
    // Deepest first, as a directory must be empty to be removed.
    for (const std::string& level : missing) (void)remove_dir(level);
    return result;
}

}  // namespace certnook::platform
