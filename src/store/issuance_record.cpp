/*
 * Keeps an entry's issuance times as lines of text and counts those inside a window. Both readers
 * hand the file's text to ParseIssuances, and every new text comes from IssuancesWith, so each
 * rewrite also drops stray lines and puts the times back in order. RecordIssuance reads and
 * replaces the file in separate steps and takes no lock here, so its callers have to keep writers
 * of one entry apart.
 */
#include "store/issuance_record.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/staged_file.h"
#include "x509/cert_time.h"
#include "store/record_json.h"
#include "store/store_path.h"

namespace certnook::store {

std::vector<std::chrono::sys_seconds> ParseIssuances(std::string_view text) {
    std::vector<std::chrono::sys_seconds> times;
    for (std::string_view line : split(text, '\n')) {
        // A record saved with CRLF line ends still counts: the \r left by the split would
        // otherwise be part of the time.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto t = x509::parse_rfc3339(line)) times.push_back(t->seconds);
    }
    return times;
}

Result<std::vector<std::chrono::sys_seconds>> ReadIssuances(const std::string& entry_dir) {
    auto text = read_record_text(join_path(entry_dir, kIssuanceRecordFile));
    if (!text) return std::unexpected(text.error());
    return ParseIssuances(text->value_or(""));
}

Result<std::vector<std::chrono::sys_seconds>> ReadIssuances(const CertStore& store,
                                                            const std::string& name) {
    auto text = store.ReadRecord(name, kIssuanceRecordFile);
    if (!text) return std::unexpected(text.error());
    return ParseIssuances(text->value_or(""));
}

std::string IssuancesWith(std::string_view old_text, std::chrono::sys_seconds when) {
    auto times = ParseIssuances(old_text);
    times.push_back(when);
    // Trimming takes from the front, so the oldest must stand there, even when a clock set back
    // makes `when` older than times already kept.
    std::stable_sort(times.begin(), times.end());
    // With 1001 times the erase ends at index 1 and drops just the oldest. The check keeps the end
    // of that range from falling before begin().
    if (times.size() > kIssuanceRecordMax)
        times.erase(times.begin(), times.end() - kIssuanceRecordMax);
    std::string text;
    for (auto t : times) text += x509::rfc3339_utc(x509::Instant{t, 0}) + "\n";
    return text;
}

Status RecordIssuance(const std::string& entry_dir, std::chrono::sys_seconds when) {
    // An unreadable old record is replaced: losing old times beats losing the new one.
    const std::string path = join_path(entry_dir, kIssuanceRecordFile);
    auto old_text = read_record_text(path);
    std::string text = IssuancesWith(old_text && *old_text ? **old_text : "", when);
    auto staged = platform::StagedFile::write(path, text, 0644);
    if (!staged) return std::unexpected(staged.error());
    return staged->commit();
}

size_t CountSince(const std::vector<std::chrono::sys_seconds>& times,
                  std::chrono::sys_seconds now, std::chrono::seconds window) {
    // The bound is strict: with now 1000 and a window of 600, a time of 400 is not counted and 401
    // is.
    return static_cast<size_t>(
        std::count_if(times.begin(), times.end(), [&](auto t) { return t > now - window; }));
}

}  // namespace certnook::store
