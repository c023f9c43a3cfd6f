#include "cli/commands.h"
#include "cli/store_choice.h"
#include "cli/entry_list.h"
#include "log/log.h"
#include "platform/io.h"
#include "service/entry_status.h"
#include "store/cert_store.h"

namespace certnook::cli {

void listEntries(const CommandContext& ctx) {
    // Data for scripts goes to standard output, as with `pubkey --raw`.
    auto opened = OpenStore(ctx.config);
    store::CertStore& store = *opened;
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::vector<service::EntryStatus> entries;
    for (const config::Domain& domain : ctx.config.Domains.value_or(std::vector<config::Domain>{}))
        entries.push_back(
            service::entry_status(domain, service::ReadStoredEntry(store, domain), now));
    if (ctx.line.json) {
        platform::write_stdout(entries_json(entries));
        return;
    }
    if (entries.empty()) {
        log::line("No certificate entries are configured (domains in config.yml)");
        return;
    }
    platform::write_stdout(platform::is_terminal(1) ? entries_table(entries)
                                                    : entries_lines(entries));
}

}  // namespace certnook::cli
