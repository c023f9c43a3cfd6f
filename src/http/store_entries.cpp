#include "http/store_entries.h"

namespace certnook::http {

EntryReader store_entry_reader(const store::CertStore& store) {
    return [&store](const std::string& name) -> std::expected<EntryTexts, EntryFault> {
        auto files = store.Read(name);
        if (files)
            return EntryTexts{std::move(files->fullchain), std::move(files->privkey),
                              std::move(files->info)};
        // The store's messages are the route's answers; map them back to their rows.
        const std::string& msg = files.error().message;
        if (msg == "Failed to read crt file.") return std::unexpected(EntryFault::kChain);
        if (msg == "Failed to read key file.") return std::unexpected(EntryFault::kKey);
        if (msg == "Failed to read cert info file.") return std::unexpected(EntryFault::kInfo);
        return std::unexpected(EntryFault::kNoEntry);
    };
}

}  // namespace certnook::http
