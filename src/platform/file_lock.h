#pragma once
// Advisory locks on a lock file, shared between processes: many shared holders or one
// exclusive holder. POSIX uses flock(2); the Windows build implements the same interface with
// LockFileEx/UnlockFileEx on a handle opened with FILE_SHARE_READ | FILE_SHARE_WRITE.
// Locks are released when the holder closes the file or its process ends, even by SIGKILL.
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace certnook::platform {

class FileLock {
  public:
    enum class Mode { kShared, kExclusive };

    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock();

    // Opens (creating it with mode 0644 when missing) and locks `path`, waiting for holders of
    // a conflicting mode.
    static Result<FileLock> acquire(const std::string& path, Mode mode) {
        auto locked = lock(path, mode, true);
        if (!locked) return std::unexpected(locked.error());
        return std::move(**locked);
    }
    // The same without waiting: nullopt when another holder's lock conflicts.
    static Result<std::optional<FileLock>> try_acquire(const std::string& path, Mode mode) {
        return lock(path, mode, false);
    }

    bool held() const;

  private:
    static Result<std::optional<FileLock>> lock(const std::string& path, Mode mode, bool wait);
    void release();
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace certnook::platform
