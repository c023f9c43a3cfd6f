#include "store/renewal_record.h"

#include <array>
#include <utility>

#include "json/bounded_parse.h"
#include "json/writer.h"
#include "platform/fs.h"
#include "platform/staged_file.h"
#include "store/store_path.h"
#include "x509/cert_time.h"

namespace certnook::store {
namespace {

using Json = nlohmann::json;

// The record is flat; anything deeper was not written by this store.
constexpr size_t kMaxDepth = 2;

struct TimeMember {
    const char* name;
    std::chrono::sys_seconds RenewalRecord::*field;
};
constexpr std::array<TimeMember, 5> kTimes{{
    {"certNotAfter", &RenewalRecord::cert_not_after},
    {"windowStart", &RenewalRecord::window_start},
    {"windowEnd", &RenewalRecord::window_end},
    {"renewAt", &RenewalRecord::renew_at},
    {"askAgainAt", &RenewalRecord::ask_again_at},
}};

bool writable(std::chrono::sys_seconds t) {
    return t >= x509::kFirstWritable && t <= x509::kLastWritable;
}

Result<std::string> text_member(const Json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return fail(std::string("no text ") + name);
    return it->get<std::string>();
}

Status read_time(const Json& doc, const char* name, std::chrono::sys_seconds& out) {
    auto text = text_member(doc, name);
    if (!text) return std::unexpected(text.error());
    auto instant = x509::parse_rfc3339(*text);
    if (!instant) return fail(std::string(name) + " is not a time");
    out = instant->seconds;
    return {};
}

Result<RenewalRecord> decode(std::string_view content) {
    auto doc = json::parse_bounded(content, kMaxDepth);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return fail("not a JSON object");
    RenewalRecord record;
    auto cert_id = text_member(*doc, "certId");
    if (!cert_id) return std::unexpected(cert_id.error());
    record.cert_id = std::move(*cert_id);
    for (const TimeMember& t : kTimes)
        if (auto st = read_time(*doc, t.name, record.*t.field); !st)
            return std::unexpected(st.error());
    if (doc->contains("explanationUrl")) {
        auto url = text_member(*doc, "explanationUrl");
        if (!url) return std::unexpected(url.error());
        record.explanation_url = std::move(*url);
    }
    return record;
}

}  // namespace

Result<std::optional<RenewalRecord>> ReadRenewalRecord(const std::string& entry_dir) {
    const std::string path = join_path(entry_dir, kRenewalRecordFile);
    if (platform::path_state(path) == platform::PathState::kMissing)
        return std::optional<RenewalRecord>{};
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(text.error());
    auto record = decode(*text);
    if (!record) return fail(path + ": " + record.error().message);
    return std::optional<RenewalRecord>{std::move(*record)};
}

Status WriteRenewalRecord(const std::string& entry_dir, const RenewalRecord& record) {
    json::Writer w;
    w.begin_object().member("certId", record.cert_id);
    for (const TimeMember& t : kTimes) {
        std::chrono::sys_seconds value = record.*t.field;
        if (!writable(value))
            return fail(std::string("renewal record: ") + t.name + " out of range");
        w.member(t.name, x509::rfc3339_utc(x509::Instant{value, 0}));
    }
    if (!record.explanation_url.empty()) w.member("explanationUrl", record.explanation_url);
    std::string text = w.end_object().take() + "\n";
    auto staged = platform::StagedFile::write(join_path(entry_dir, kRenewalRecordFile), text, 0644);
    if (!staged) return std::unexpected(staged.error());
    return staged->commit();
}

}  // namespace certnook::store
