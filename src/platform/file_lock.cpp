#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace certnook::platform {

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    fd_ = -1;
}

bool FileLock::held() const { return fd_ >= 0; }

Result<std::optional<FileLock>> FileLock::lock(const std::string& path, Mode mode, bool wait) {
    // Read-only access is enough for flock, and lets a reader lock an existing file in a
    // folder it may not write to.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
    int op = (mode == Mode::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    while (::flock(fd, op) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        if (!wait && err == EWOULDBLOCK) return std::optional<FileLock>{};
        return fail("lock " + path + ": " + std::strerror(err));
    }
    std::optional<FileLock> held(std::in_place);
    held->fd_ = fd;
    return held;
}

}  // namespace certnook::platform
