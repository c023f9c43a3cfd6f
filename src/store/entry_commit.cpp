#include "store/entry_commit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/fs.h"
#include "platform/staged_file.h"
#include "store/issuance_record.h"
#include "store/last_attempt.h"
#include "store/published_records.h"
#include "store/renewal_record.h"
#include "store/store_path.h"

namespace certnook::store {
namespace {

constexpr char kLockFile[] = ".certnook.lock";
constexpr char kCommitMark[] = ".certnook.commit";

std::string mark_path(const std::string& dir) { return join_path(dir, kCommitMark); }

bool exists(const std::string& path) {
    return platform::path_state(path) == platform::PathState::kExists;
}

// Staging files of the entry files, of this and of earlier versions
// (".<file>.tmp<pid>-<random>-<n>"), and of the records beside them.
bool staging_name(const std::string& name) {
    for (const char* file : kEntryFiles)
        if (name.starts_with("." + std::string(file) + ".tmp")) return true;
    return name.starts_with("." + std::string(kIssuanceRecordFile) + ".tmp") ||
           name.starts_with("." + std::string(kRenewalRecordFile) + ".tmp") ||
           name.starts_with("." + std::string(kLastAttemptFile) + ".tmp") ||
           name.starts_with("." + std::string(kPublishedRecordsFile) + ".tmp");
}

Status finish_renames(const std::string& dir) {
    for (const char* file : kEntryFiles) {
        std::string staged = staging_path(dir, file);
        if (!exists(staged)) continue;  // renamed before the saver stopped
        std::string target = join_path(dir, file);
        if (auto st = platform::replace_file(staged, target); !st) return st;
    }
    // The renames must be on disk before the mark goes, or a power cut could bring back a
    // half-renamed entry without the mark that explains it.
    if (auto st = platform::sync_directory(dir); !st) return st;
    if (!platform::remove_file(mark_path(dir)))
        return fail("remove " + mark_path(dir) + ": " + std::strerror(errno));
    return platform::sync_directory(dir);
}

}  // namespace

std::string entry_lock_path(const std::string& dir) { return join_path(dir, kLockFile); }

std::string staging_path(const std::string& dir, const char* file) {
    return join_path(dir, "." + std::string(file) + ".tmp");
}

bool commit_marked(const std::string& dir) { return exists(mark_path(dir)); }

std::string current_file(const std::string& dir, const char* file, bool marked) {
    if (marked) {
        std::string staged = staging_path(dir, file);
        if (exists(staged)) return staged;
    }
    return join_path(dir, file);
}

Status settle_entry(const std::string& dir) {
    if (commit_marked(dir))
        if (auto st = finish_renames(dir); !st) return st;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = item.path().filename().string();
        if (staging_name(name) && !platform::remove_file(join_path(dir, name)))
            return fail("remove " + join_path(dir, name) + ": " + std::strerror(errno));
    }
    if (ec) return fail("list " + dir + ": " + ec.message());
    return {};
}

Status commit_entry(const std::string& dir) {
    // The staged files are flushed; their names must be on disk before the mark points at them.
    if (auto st = platform::sync_directory(dir); !st) return st;
    if (auto st = platform::write_file(mark_path(dir), "", 0644); !st) return st;
    if (auto st = platform::sync_directory(dir); !st) return st;
    return finish_renames(dir);
}

}  // namespace certnook::store
