#include "platform/staged_file.h"

#include <atomic>
#include <random>

#include "platform/fs.h"
#include "platform/win_api.h"

namespace certnook::platform {
namespace {

using win::widen;

// Unique within the process (counter) and across processes (pid and a random part).
std::string temp_name(const std::string& target) {
    static std::atomic<unsigned long> counter{0};
    static const unsigned long seed = std::random_device{}();
    auto slash = target.find_last_of("/\\");
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir_name(target) + "/." + base + ".tmp" + std::to_string(GetCurrentProcessId()) +
           "-" + std::to_string(seed) + "-" + std::to_string(counter++);
}

}  // namespace

void StagedFile::discard(const std::string& temp) {
    if (!temp.empty()) DeleteFileW(widen(temp).c_str());
}

// Mode bits map to the ACL: a secret mode (no group or other bits) makes the file readable
// by its owner only; any other mode leaves the ACL the folder hands down. A replacement takes
// the kind of the file it replaces, unless `exact_mode`.
Result<StagedFile> StagedFile::write(const std::string& target, std::string_view content,
                                     unsigned mode, const std::string& temp, bool exact_mode) {
    const int old_mode = file_mode(target);
    const bool secret = win::is_secret_mode(exact_mode || old_mode < 0 ? mode
                                                                       : static_cast<unsigned>(old_mode));
    StagedFile staged;
    staged.target_ = target;
    std::string tmp = temp.empty() ? temp_name(target) : temp;
    win::OwnerOnly owner;
    if (secret && !owner.get()) return fail(win::last_error("open " + tmp));
    HANDLE h = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, secret ? owner.get() : nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win::last_error("open " + tmp));
    staged.temp_ = tmp;
    if (!win::write_handle(h, content) || !FlushFileBuffers(h)) {
        std::string error = win::last_error("write " + tmp);
        CloseHandle(h);
        return fail(error);
    }
    if (!CloseHandle(h)) return fail(win::last_error("close " + tmp));
    return staged;
}

Status StagedFile::commit() {
    if (temp_.empty()) return fail("nothing staged for " + target_);
    // One step that either leaves the old file or puts the new one, flushed before returning.
    if (auto moved = replace_file(temp_, target_); !moved) return moved;
    temp_.clear();
    return {};
}

Status StagedFile::commit_new(bool* exists) {
    if (exists) *exists = false;
    if (temp_.empty()) return fail("nothing staged for " + target_);
    // Without MOVEFILE_REPLACE_EXISTING the move refuses a target that exists.
    if (!MoveFileExW(widen(temp_).c_str(), widen(target_).c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        if (exists) *exists = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
        SetLastError(err);
        return fail(win::last_error("rename " + temp_ + " to " + target_));
    }
    temp_.clear();
    return {};
}

Status sync_directory(const std::string& /*dir*/) {
    // Windows cannot flush a folder; MOVEFILE_WRITE_THROUGH has flushed each rename already.
    return {};
}

}  // namespace certnook::platform
