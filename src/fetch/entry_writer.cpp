#include "fetch/entry_writer.h"

#include <vector>

#include "platform/fs.h"
#include "platform/staged_file.h"
#include "store/entry_commit.h"

namespace certnook::fetch {

Result<TargetFolder> TargetFolder::Open(const std::string& dir) {
    if (auto made = platform::make_dir(dir, 0755, true); !made)
        return std::unexpected(made.error());
    auto lock = platform::FileLock::acquire(store::entry_lock_path(dir),
                                            platform::FileLock::Mode::kExclusive);
    if (!lock) return std::unexpected(lock.error());
    if (auto settled = store::settle_entry(dir); !settled)
        return fail("recovering an interrupted replacement: " + settled.error().message);
    TargetFolder folder;
    folder.dir_ = dir;
    folder.lock_ = std::move(*lock);
    return folder;
}

std::string TargetFolder::InstalledChain() const {
    return platform::read_file(dir_ + "/" + store::kChainFile).value_or(std::string());
}

Result<bool> TargetFolder::WriteIfChanged(const EntryFiles& files,
                                          const std::function<Status()>& before_change) {
    struct Target {
        const char* file;
        const std::string& content;
        unsigned mode;
        bool exact_mode;  // the key is narrowed to 0600 even where an older copy was wider
    };
    const Target targets[] = {{store::kChainFile, files.fullchain, 0644, false},
                              {store::kKeyFile, files.privkey, 0600, true},
                              {store::kInfoFile, files.info, 0644, false}};
    std::vector<platform::StagedFile> staged;
    // Narrowing a key that was left open to others is a repair, not a change: the content
    // is the same, so whoever reloads on a change has nothing new to load.
    bool changed = false;
    for (const Target& t : targets) {
        const std::string path = dir_ + "/" + t.file;
        auto old = platform::read_file(path);
        const bool same_content = old && *old == t.content;
        const bool too_open =
            t.exact_mode && platform::file_mode(path) != static_cast<int>(t.mode);
        if (same_content && !too_open) continue;
        // A directory in a file's place would refuse its rename after the others went through.
        if (platform::is_directory(path)) return fail(path + " is a directory");
        auto file = platform::StagedFile::write(path, t.content, t.mode,
                                                store::staging_path(dir_, t.file), t.exact_mode);
        if (!file) return std::unexpected(file.error());
        staged.push_back(std::move(*file));
        changed = changed || !same_content;
    }
    if (staged.empty()) return false;
    if (changed && before_change)
        if (auto ready = before_change(); !ready) return std::unexpected(ready.error());
    // From here the staged files are the folder's content, even if this process dies: the
    // next run finishes the renames.
    for (auto& file : staged) file.release();
    if (auto done = store::commit_entry(dir_); !done) return std::unexpected(done.error());
    return changed;
}

Result<bool> WriteEntryIfChanged(const std::string& dir, const EntryFiles& files) {
    auto folder = TargetFolder::Open(dir);
    if (!folder) return std::unexpected(folder.error());
    return folder->WriteIfChanged(files);
}

}  // namespace certnook::fetch
