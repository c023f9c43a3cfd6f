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

Result<FileLock> FileLock::acquire(const std::string& path, Mode mode) {
    // Read access is enough for LockFileEx, and lets a reader lock an existing file in a
    // folder it may not write to.
    HANDLE h = CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win::last_error("open " + path));
    OVERLAPPED whole{};
    DWORD flags = mode == Mode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (!LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
        std::string error = win::last_error("lock " + path);
        CloseHandle(h);
        return fail(error);
    }
    FileLock lock;
    lock.handle_ = h;
    return lock;
}

}  // namespace certnook::platform
