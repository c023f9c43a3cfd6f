#include "fetch/entry_writer.h"

#include <vector>

#include "platform/fs.h"
#include "platform/staged_file.h"

namespace certnook::fetch {

Result<bool> WriteEntryIfChanged(const std::string& dir, const EntryFiles& files) {
    if (auto made = platform::make_dir(dir, 0755, true); !made)
        return std::unexpected(made.error());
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
        const std::string path = dir + "/" + t.file;
        auto old = platform::read_file(path);
        const bool same_content = old && *old == t.content;
        const bool too_open =
            t.exact_mode && platform::file_mode(path) != static_cast<int>(t.mode);
        if (same_content && !too_open) continue;
        auto file = platform::StagedFile::write(path, t.content, t.mode, {}, t.exact_mode);
        if (!file) return std::unexpected(file.error());
        staged.push_back(std::move(*file));
        changed = changed || !same_content;
    }
    if (staged.empty()) return false;
    for (auto& file : staged)
        if (auto done = file.commit(); !done) return std::unexpected(done.error());
    if (auto synced = platform::sync_directory(dir); !synced)
        return std::unexpected(synced.error());
    return changed;
}

}  // namespace certnook::fetch
