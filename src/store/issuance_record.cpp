#include "store/issuance_record.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/staged_file.h"
#include "store/cert_time.h"
#include "store/store_path.h"

namespace certnook::store {

Result<std::vector<std::chrono::sys_seconds>> ReadIssuances(const std::string& entry_dir) {
    const std::string path = join_path(entry_dir, kIssuanceRecordFile);
    std::vector<std::chrono::sys_seconds> times;
    if (platform::path_state(path) == platform::PathState::kMissing) return times;
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(text.error());
    for (std::string_view line : split(*text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto t = parse_rfc3339(line)) times.push_back(t->seconds);
    }
    return times;
}

Status RecordIssuance(const std::string& entry_dir, std::chrono::sys_seconds when) {
    // An unreadable old record is replaced: losing old times beats losing the new one.
    auto times = ReadIssuances(entry_dir).value_or(std::vector<std::chrono::sys_seconds>{});
    times.push_back(when);
    std::stable_sort(times.begin(), times.end());
    if (times.size() > kIssuanceRecordMax)
        times.erase(times.begin(), times.end() - kIssuanceRecordMax);
    std::string text;
    for (auto t : times) text += rfc3339_utc(Instant{t, 0}) + "\n";
    auto staged =
        platform::StagedFile::write(join_path(entry_dir, kIssuanceRecordFile), text, 0644);
    if (!staged) return std::unexpected(staged.error());
    return staged->commit();
}

size_t CountSince(const std::vector<std::chrono::sys_seconds>& times,
                  std::chrono::sys_seconds now, std::chrono::seconds window) {
    return static_cast<size_t>(
        std::count_if(times.begin(), times.end(), [&](auto t) { return t > now - window; }));
}

}  // namespace certnook::store
