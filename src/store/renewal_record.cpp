/*
 * Converts a renewal record to JSON and back, with one table of time members driving both
 * directions. The overloads that take a folder stage and commit the file themselves, and those
 * that take a store go through its ReadRecord and WriteRecord. Both pairs share decode and
 * record_text_of, so the text is the same whichever way it is kept.
 */
#include "store/renewal_record.h"

#include <array>
#include <utility>

#include "json/writer.h"
#include "platform/fs.h"
#include "platform/staged_file.h"
#include "store/record_json.h"
#include "store/store_path.h"
#include "x509/cert_time.h"

namespace certnook::store {
namespace {

using Json = nlohmann::json;

struct TimeMember {
    const char* name;
    std::chrono::sys_seconds RenewalRecord::*field;
};
// A time added to RenewalRecord needs a row here, or it is neither written nor read back. The
// count must match the rows: too low does not compile, too high leaves a row with a null name. The
// names are keys in files already on disk, and since decode requires each of them, a new row also
// makes older records fail to read.
constexpr std::array<TimeMember, 5> kTimes{{
    {"certNotAfter", &RenewalRecord::cert_not_after},
    {"windowStart", &RenewalRecord::window_start},
    {"windowEnd", &RenewalRecord::window_end},
    {"renewAt", &RenewalRecord::renew_at},
    {"askAgainAt", &RenewalRecord::ask_again_at},
}};

// Assigns `out` only on success and passes on the error, which names the member.
Status read_time(const Json& doc, const char* name, std::chrono::sys_seconds& out) {
    auto time = record_time(doc, name);
    if (!time) return std::unexpected(time.error());
    out = *time;
    return {};
}

Result<RenewalRecord> decode(std::string_view content) {
    auto doc = parse_record(content);
    if (!doc) return std::unexpected(doc.error());
    RenewalRecord record;
    auto cert_id = record_text(*doc, "certId");
    if (!cert_id) return std::unexpected(cert_id.error());
    record.cert_id = std::move(*cert_id);
    // Every time is required: one left at its default would read as 1970 and look like a real
    // answer.
    for (const TimeMember& t : kTimes)
        if (auto st = read_time(*doc, t.name, record.*t.field); !st)
            return std::unexpected(st.error());
    // The one optional member, left out by record_text_of when the URL is empty, so an absent URL
    // and an empty one read back alike.
    if (doc->contains("explanationUrl")) {
        auto url = record_text(*doc, "explanationUrl");
        if (!url) return std::unexpected(url.error());
        record.explanation_url = std::move(*url);
    }
    return record;
}

}  // namespace

Result<std::optional<RenewalRecord>> ReadRenewalRecord(const std::string& entry_dir) {
    return read_record<RenewalRecord>(entry_dir, kRenewalRecordFile, decode);
}

namespace {

Result<std::string> record_text_of(const RenewalRecord& record) {
    json::Writer w;
    w.begin_object().member("certId", record.cert_id);
    for (const TimeMember& t : kTimes) {
        std::chrono::sys_seconds value = record.*t.field;
        // Checked for each time as it is reached; a failure discards the half-built text, and no
        // file has been touched yet.
        if (!record_time_writable(value))
            return fail(std::string("renewal record: ") + t.name + " out of range");
        w.member(t.name, x509::rfc3339_utc(x509::Instant{value, 0}));
    }
    if (!record.explanation_url.empty()) w.member("explanationUrl", record.explanation_url);
    return w.end_object().take() + "\n";
}

}  // namespace

// The whole text exists before anything is staged, so a record that is refused leaves the old file
// alone. This overload takes no lock itself.
Status WriteRenewalRecord(const std::string& entry_dir, const RenewalRecord& record) {
    auto text = record_text_of(record);
    if (!text) return std::unexpected(text.error());
    auto staged = platform::StagedFile::write(join_path(entry_dir, kRenewalRecordFile), *text, 0644);
    if (!staged) return std::unexpected(staged.error());
    return staged->commit();
}

Result<std::optional<RenewalRecord>> ReadRenewalRecord(const CertStore& store,
                                                       const std::string& name) {
    return read_record<RenewalRecord>(store, name, kRenewalRecordFile, decode);
}

Status WriteRenewalRecord(const CertStore& store, const std::string& name,
                          const RenewalRecord& record) {
    auto text = record_text_of(record);
    if (!text) return std::unexpected(text.error());
    return store.WriteRecord(name, kRenewalRecordFile, *text);
}

}  // namespace certnook::store
