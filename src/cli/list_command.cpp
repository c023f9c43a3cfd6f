/*
 * Joins each configured entry with what the store holds for it and prints the result as JSON, a
 * table or plain lines. The listing goes to standard output; the notice for an empty list and the
 * warnings go through the log.
 */
#include "cli/commands.h"
#include "cli/store_choice.h"
#include "cli/entry_list.h"
#include "log/log.h"
#include "platform/io.h"
#include "service/entry_status.h"
#include "base/strings.h"
#include "store/cert_store.h"
#include "store/published_records.h"

namespace certnook::cli {

void listEntries(const CommandContext& ctx) {
    // Data for scripts goes to standard output, as with `pubkey --raw`.
    auto opened = OpenStore(ctx.config);
    store::CertStore& store = *opened;
    // Taken once, so that all entries are judged at the same moment.
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::vector<service::EntryStatus> entries;
    for (const config::Domain& domain : ctx.config.Domains.value_or(std::vector<config::Domain>{})) {
        entries.push_back(
            service::entry_status(domain, service::ReadStoredEntry(store, domain), now));
        // A failed read is passed over: the entry is still listed, only without left-over records.
        if (auto left = store::ReadPublishedRecords(store, domain.Name); left)
            for (const auto& r : *left) entries.back().records_left.push_back(r.fqdn);
    }
    // Comes before the empty check, so a script gets JSON even with no entries. The warnings below
    // are not logged in this mode.
    if (ctx.line.json) {
        platform::write_stdout(entries_json(entries));
        return;
    }
    if (entries.empty()) {
        log::line("No certificate entries are configured (domains in config.yml)");
        return;
    }
    // Descriptor 1 is standard output: a terminal gets the table, a pipe or a file the lines.
    platform::write_stdout(platform::is_terminal(1) ? entries_table(entries)
                                                    : entries_lines(entries));
    for (const auto& e : entries)
        if (!e.records_left.empty())
            log::linef("[WARNING] %s: challenge records left at the DNS provider by an issuance "
                       "that was stopped: %s; the entry's next issuance removes them",
                       e.name.c_str(), join(e.records_left, ", ").c_str());
}

}  // namespace certnook::cli
