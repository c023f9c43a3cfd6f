#include "platform/staged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/fs.h"
#include "platform/io.h"

namespace certnook::platform {
namespace {

std::string os_error(const std::string& op, const std::string& path, int err) {
    return op + " " + path + ": " + std::strerror(err);
}

// Unique within the process (counter) and across processes (pid and a random part).
std::string temp_name(const std::string& target) {
    static std::atomic<unsigned long> counter{0};
    static const unsigned long seed = std::random_device{}();
    auto slash = target.find_last_of('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir_name(target) + "/." + base + ".tmp" + std::to_string(::getpid()) + "-" +
           std::to_string(seed) + "-" + std::to_string(counter++);
}

}  // namespace

void StagedFile::discard(const std::string& temp) {
    if (!temp.empty()) ::unlink(temp.c_str());
}

Result<StagedFile> StagedFile::write(const std::string& target, std::string_view content,
                                     unsigned mode, const std::string& temp, bool exact_mode) {
    struct stat old;
    bool replacing = ::stat(target.c_str(), &old) == 0;
    StagedFile staged;
    staged.target_ = target;
    std::string tmp = temp.empty() ? temp_name(target) : temp;
    // A replacement starts owner-only and takes the old file's mode before it becomes visible
    // under the target's name; a new file gets `mode` through the creation mask.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    replacing || exact_mode ? 0600 : mode);
    if (fd < 0) return fail(os_error("open", tmp, errno));
    staged.temp_ = tmp;
    if (!write_all(fd, content)) {
        int err = errno;
        ::close(fd);
        return fail(os_error("write", tmp, err));
    }
    const bool set_mode = exact_mode || replacing;
    const unsigned final_mode = exact_mode ? mode : (old.st_mode & 07777);
    if ((set_mode && ::fchmod(fd, final_mode) != 0) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return fail(os_error("write", tmp, err));
    }
    if (::close(fd) != 0) return fail(os_error("close", tmp, errno));
    return staged;
}

Status StagedFile::commit() {
    if (temp_.empty()) return fail("nothing staged for " + target_);
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        return fail(os_error("rename", temp_, errno));
    temp_.clear();
    return {};
}

Status StagedFile::commit_new(bool* exists) {
    if (exists) *exists = false;
    if (temp_.empty()) return fail("nothing staged for " + target_);
    // renameat2 refuses an existing target in the same step; where the file system cannot do
    // that, a hard link (which never replaces) and the removal of the temporary name.
    int rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        rc = ::link(temp_.c_str(), target_.c_str());
        if (rc == 0) ::unlink(temp_.c_str());
    }
    if (rc != 0) {
        const int err = errno;
        if (exists) *exists = err == EEXIST;
        return fail(os_error("rename", temp_ + " to " + target_, err));
    }
    temp_.clear();
    return {};
}

Status sync_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("open", dir, errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(os_error("fsync", dir, err));
    return {};
}

}  // namespace certnook::platform
