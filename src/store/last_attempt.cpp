/*
 * Turns an entry's last issuance attempt into a small JSON record and back. Both readers share
 * decode, which gives up at the first member that does not fit. RecordLastAttempt checks the name
 * and the times before it builds any text, then leaves the file work to the store's WriteRecord.
 */
#include "store/last_attempt.h"

#include <utility>

#include "base/log_excerpt.h"
#include "json/writer.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/staged_file.h"
#include "store/entry_commit.h"
#include "store/record_json.h"
#include "store/store_path.h"
#include "x509/cert_time.h"

namespace certnook::store {
namespace {

using Json = nlohmann::json;

// These two words are part of the file format: decode accepts no others, so changing one makes
// records already on disk fail to read.
constexpr const char* kOk = "ok";
constexpr const char* kFailed = "failed";

std::string utc(std::chrono::sys_seconds t) {
    return x509::rfc3339_utc(x509::Instant{t, 0});
}

Result<LastAttempt> decode(std::string_view content) {
    auto doc = parse_record(content);
    if (!doc) return std::unexpected(doc.error());
    LastAttempt attempt;
    auto at = record_time(*doc, "at");
    if (!at) return std::unexpected(at.error());
    attempt.at = *at;
    auto result = record_text(*doc, "result");
    if (!result) return std::unexpected(result.error());
    // An unknown word is an error and not a failed attempt, so a damaged record is never shown as
    // a failed renewal.
    if (*result != kOk && *result != kFailed) return fail("result is neither ok nor failed");
    attempt.ok = *result == kOk;
    // A success is written without this member, so its absence leaves the text empty; when present
    // it has to be text.
    if (doc->contains("error")) {
        auto error = record_text(*doc, "error");
        if (!error) return std::unexpected(error.error());
        attempt.error = std::move(*error);
    }
    if (doc->contains("heldUntil")) {
        auto held = record_time(*doc, "heldUntil");
        if (!held) return std::unexpected(held.error());
        attempt.held_until = *held;
    }
    return attempt;
}

}  // namespace

Result<std::optional<LastAttempt>> ReadLastAttempt(const std::string& entry_dir) {
    return read_record<LastAttempt>(entry_dir, kLastAttemptFile, decode);
}

Status RecordLastAttempt(const CertStore& store, const std::string& name,
                         const LastAttempt& attempt) {
    if (auto st = check_save_name(name); !st) return st;
    // Both times are checked before the writer starts, so an attempt that is refused leaves the
    // previous record in place.
    if (!record_time_writable(attempt.at) ||
        (attempt.held_until && !record_time_writable(*attempt.held_until)))
        return fail("last attempt: time out of range");
    json::Writer w;
    w.begin_object().member("at", utc(attempt.at)).member("result", attempt.ok ? kOk : kFailed);
    // Error text set on a successful attempt is not written, so such an attempt reads back with an
    // empty error.
    if (!attempt.ok) w.member("error", log_excerpt(attempt.error, kLastAttemptErrorMax));
    if (attempt.held_until) w.member("heldUntil", utc(*attempt.held_until));
    const std::string text = w.end_object().take() + "\n";

    return store.WriteRecord(name, kLastAttemptFile, text);
}

Result<std::optional<LastAttempt>> ReadLastAttempt(const CertStore& store,
                                                   const std::string& name) {
    return read_record<LastAttempt>(store, name, kLastAttemptFile, decode);
}

}  // namespace certnook::store
