/*
 * Tests presence by path state alone: the entry folder first, then each name in kEntryFiles,
 * stopping at the first one missing. File contents play no part in the result.
 */
#include "store/entry_checks.h"

#include "log/log.h"
#include "platform/fs.h"
#include "store/entry_files.h"
#include "store/store_path.h"

namespace certnook::store {

bool ExistFile(const std::string& dir, const std::string& file) {
    return platform::path_state(join_path(dir, file)) != platform::PathState::kMissing;
}

bool ValidExist(const std::string& entry_dir, const config::Domain& domain) {
    // Without this test a missing folder would be logged as a missing fullchain.pem.
    if (platform::path_state(entry_dir) == platform::PathState::kMissing) {
        log::linef("Applying for a certificate, Domain: %s certificate directory does not exist!",
                   domain.Name.c_str());
        return false;
    }
    for (const char* file : kEntryFiles) {
        if (!ExistFile(entry_dir, file)) {
            log::linef("Applying for a certificate, Domain: %s %s does not exist!",
                       domain.Name.c_str(), file);
            return false;
        }
    }
    return true;
}

}  // namespace certnook::store
