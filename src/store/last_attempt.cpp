#include "store/last_attempt.h"

#include <utility>

#include "base/log_excerpt.h"
#include "json/bounded_parse.h"
#include "json/writer.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/staged_file.h"
#include "store/entry_commit.h"
#include "store/store_path.h"
#include "x509/cert_time.h"

namespace certnook::store {
namespace {

using Json = nlohmann::json;

constexpr size_t kMaxDepth = 2;  // a flat object
constexpr const char* kOk = "ok";
constexpr const char* kFailed = "failed";

bool writable(std::chrono::sys_seconds t) {
    return t >= x509::kFirstWritable && t <= x509::kLastWritable;
}

std::string utc(std::chrono::sys_seconds t) {
    return x509::rfc3339_utc(x509::Instant{t, 0});
}

Result<std::string> text_member(const Json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return fail(std::string("no text ") + name);
    return it->get<std::string>();
}

Result<std::chrono::sys_seconds> time_member(const Json& doc, const char* name) {
    auto text = text_member(doc, name);
    if (!text) return std::unexpected(text.error());
    auto instant = x509::parse_rfc3339(*text);
    if (!instant) return fail(std::string(name) + " is not a time");
    return instant->seconds;
}

Result<LastAttempt> decode(std::string_view content) {
    auto doc = json::parse_bounded(content, kMaxDepth);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return fail("not a JSON object");
    LastAttempt attempt;
    auto at = time_member(*doc, "at");
    if (!at) return std::unexpected(at.error());
    attempt.at = *at;
    auto result = text_member(*doc, "result");
    if (!result) return std::unexpected(result.error());
    if (*result != kOk && *result != kFailed) return fail("result is neither ok nor failed");
    attempt.ok = *result == kOk;
    if (doc->contains("error")) {
        auto error = text_member(*doc, "error");
        if (!error) return std::unexpected(error.error());
        attempt.error = std::move(*error);
    }
    if (doc->contains("heldUntil")) {
        auto held = time_member(*doc, "heldUntil");
        if (!held) return std::unexpected(held.error());
        attempt.held_until = *held;
    }
    return attempt;
}

}  // namespace

Result<std::optional<LastAttempt>> ReadLastAttempt(const std::string& entry_dir) {
    const std::string path = join_path(entry_dir, kLastAttemptFile);
    if (platform::path_state(path) == platform::PathState::kMissing)
        return std::optional<LastAttempt>{};
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(text.error());
    auto attempt = decode(*text);
    if (!attempt) return fail(path + ": " + attempt.error().message);
    return std::optional<LastAttempt>{std::move(*attempt)};
}

Status RecordLastAttempt(const CertStore& store, const std::string& name,
                         const LastAttempt& attempt) {
    if (auto st = check_save_name(name); !st) return st;
    if (!writable(attempt.at) || (attempt.held_until && !writable(*attempt.held_until)))
        return fail("last attempt: time out of range");
    json::Writer w;
    w.begin_object().member("at", utc(attempt.at)).member("result", attempt.ok ? kOk : kFailed);
    if (!attempt.ok) w.member("error", log_excerpt(attempt.error, kLastAttemptErrorMax));
    if (attempt.held_until) w.member("heldUntil", utc(*attempt.held_until));
    const std::string text = w.end_object().take() + "\n";

    const std::string dir = store.entry_dir(name);
    if (!platform::is_directory(dir)) return {};
    auto reader = store.lock_for_read(name);
    // Without the lock file (a folder this process may not write to) the write fails below.
    auto across_processes =
        platform::FileLock::acquire(entry_lock_path(dir), platform::FileLock::Mode::kShared);
    auto staged = platform::StagedFile::write(join_path(dir, kLastAttemptFile), text, 0644);
    if (!staged) return std::unexpected(staged.error());
    return staged->commit();
}

}  // namespace certnook::store
