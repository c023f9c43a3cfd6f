/*
 * Keeps a list of published challenge records as one JSON text member, a line for each record.
 * KeepPublishedRecords refuses names and values that would break that line format, and decode
 * splits the lines again under the same rule. An empty list is kept as no file, which
 * ReadPublishedRecords turns back into an empty list.
 */
#include "store/published_records.h"

#include "base/strings.h"
#include "json/writer.h"
#include "store/record_json.h"
#include "store/store_path.h"

namespace certnook::store {
namespace {

// One record per line, its name and value separated by a tab: neither can hold either.
Result<std::vector<PublishedRecord>> decode(std::string_view content) {
    auto doc = parse_record(content);
    if (!doc) return std::unexpected(doc.error());
    auto text = record_text(*doc, "records");
    if (!text) return std::unexpected(text.error());
    std::vector<PublishedRecord> records;
    for (const auto& line : split(*text, '\n')) {
        // The writer ends each line with a newline, so an empty piece after the last one is no
        // record.
        if (line.empty()) continue;
        auto tab = line.find('\t');
        // Both sides of the tab must hold something: "a\tb" passes (tab 1, size 3), while "a\t"
        // fails because tab + 1 equals the size 2.
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size())
            return fail("a record is not a name and a value");
        records.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return records;
}

}  // namespace

Result<std::vector<PublishedRecord>> ReadPublishedRecords(const CertStore& store,
                                                          const std::string& name) {
    auto kept = read_record<std::vector<PublishedRecord>>(store, name, kPublishedRecordsFile,
                                                          decode);
    if (!kept) return std::unexpected(kept.error());
    return kept->value_or(std::vector<PublishedRecord>{});
}

Status KeepPublishedRecords(const CertStore& store, const std::string& name,
                            const std::vector<PublishedRecord>& records) {
    if (auto st = check_save_name(name); !st) return st;
    if (records.empty()) return store.RemoveRecord(name, kPublishedRecordsFile);
    std::string lines;
    for (const auto& r : records) {
        // One record that does not fit fails the whole call before the store is touched, so the
        // list kept earlier stays as it was.
        if (r.fqdn.empty() || r.value.empty() ||
            (r.fqdn + r.value).find_first_of("\t\n") != std::string::npos)
            return fail("challenge record " + r.fqdn + ": name or value not keepable");
        lines += r.fqdn + "\t" + r.value + "\n";
    }
    json::Writer w;
    const std::string text = w.begin_object().member("records", lines).end_object().take() + "\n";
    return store.WriteRecord(name, kPublishedRecordsFile, text);
}

}  // namespace certnook::store
