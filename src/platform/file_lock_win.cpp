/*
 * Ties a lock on a file to an open handle: lock() opens the file, locks it and hands the handle to
 * a FileLock, whose release() closes it. A null handle_ means nothing is held, so a moved-from
 * object releases nothing.
 */
#include "platform/file_lock.h"

#include "platform/win_api.h"

namespace certnook::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));  // closing drops the lock
    handle_ = nullptr;
}

bool FileLock::held() const { return handle_ != nullptr; }

Result<std::optional<FileLock>> FileLock::lock(const std::string& path, Mode mode, bool wait) {
    // Read access is enough for LockFileEx, and lets a reader lock an existing file in a
    // folder it may not write to.
    HANDLE h = CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win::last_error("open " + path));
    // The zeroed structure starts the range at byte 0 and the two MAXDWORD halves give its length,
    // so the range goes far past the end and holders conflict even on an empty file.
    OVERLAPPED whole{};
    DWORD flags = (mode == Mode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                  (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
        // Taken first, because the calls that follow may replace the thread's last error.
        const DWORD code = GetLastError();
        std::string error = win::last_error("lock " + path);
        CloseHandle(h);
        if (!wait && code == ERROR_LOCK_VIOLATION) return std::optional<FileLock>{};
        return fail(error);
    }
    std::optional<FileLock> held(std::in_place);
    held->handle_ = h;
    return held;
}

}  // namespace certnook::platform
