/*
 * Builds a reader that loads an entry's chain, key and info texts from disk at each call and keeps
 * nothing between calls.
 */
#include "http/file_entries.h"

#include "platform/fs.h"

namespace certnook::http {

EntryReader file_entry_reader(std::string cert_dir) {
    return [cert_dir = std::move(cert_dir)](
               const std::string& name) -> std::expected<EntryTexts, EntryFault> {
        // The name is checked before it becomes part of a path, so a refused one never reaches the
        // file system.
        if (!is_entry_name(name)) return std::unexpected(EntryFault::kNoEntry);
        std::string dir = cert_dir.empty() ? name : cert_dir + "/" + name;
        // Only a directory reported missing gives kNoEntry here; any other state goes on to the
        // reads, where the first file that fails names the fault.
        if (platform::path_state(dir) == platform::PathState::kMissing)
            return std::unexpected(EntryFault::kNoEntry);
        EntryTexts e;
        auto chain = platform::read_file(dir + "/fullchain.pem");
        if (!chain) return std::unexpected(EntryFault::kChain);
        auto key = platform::read_file(dir + "/privkey.pem");
        if (!key) return std::unexpected(EntryFault::kKey);
        auto info = platform::read_file(dir + "/info.json");
        if (!info) return std::unexpected(EntryFault::kInfo);
        return EntryTexts{std::move(*chain), std::move(*key), std::move(*info)};
    };
}

}  // namespace certnook::http
