/*
 * Carries out file-system work through direct POSIX calls and turns failures into a Status text,
 * or into -1, nullopt or false where the caller gets no reason. The functions keep no state of
 * their own, but change_dir and set_creation_mask alter the whole process: the first moves the
 * base of relative paths, the second filters the modes given to make_dir, open_append and
 * write_file. Descriptors opened here are close-on-exec, so a program started later does not
 * inherit them.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <ctime>

#include "base/strings.h"
#include "platform/io.h"

namespace certnook::platform {
namespace {

// The error number comes in as a value, so that a close between the failure and the message, as in
// read_file, cannot change what is reported.
std::string os_error(const std::string& op, const std::string& path, int err) {
    return op + " " + path + ": " + std::strerror(err);
}

}  // namespace

PathState path_state(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return PathState::kExists;
    // ENOTDIR means that a parent in the path is a plain file, so nothing can exist below it.
    // Other errors, such as a folder that may not be searched, leave the question open.
    if (errno == ENOENT || errno == ENOTDIR) return PathState::kMissing;
    return PathState::kUnknown;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> current_dir() {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return fail(std::string("getwd: ") + std::strerror(errno));
    return std::string(buf);
}

Status change_dir(const std::string& path) {
    if (::chdir(path.c_str()) != 0)
        return fail("chdir " + path + ": " + std::strerror(errno));
    return {};
}

Result<std::string> executable_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    // readlink writes no terminating zero; the count it returns sets the length.
    return std::string(buf, static_cast<size_t>(n));
}

std::string dir_name(const std::string& path) {
    // "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". A trailing slash counts as a separator:
    // "a/b/" gives "a/b".
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

Status make_dir(const std::string& path, unsigned mode, bool parents) {
    if (parents) {
        // The search starts at 1 to pass over a leading slash, which would give an empty prefix.
        // "/a/b/c" makes "/a" and "/a/b" here and the full path after the loop. EEXIST is
        // accepted, so another process may create the same level meanwhile.
        for (size_t pos = path.find('/', 1); pos != std::string::npos;
             pos = path.find('/', pos + 1)) {
            std::string prefix = path.substr(0, pos);
            if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
                return fail(os_error("mkdir", prefix, errno));
        }
        if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
            return fail(os_error("mkdir", path, errno));
        return {};
    }
    // Without `parents` an existing path is an error, which tells the caller whether it made the
    // folder itself.
    if (::mkdir(path.c_str(), mode) != 0) return fail(os_error("mkdir", path, errno));
    return {};
}

Status remove_dir(const std::string& path) {
    if (::rmdir(path.c_str()) != 0) return fail(os_error("rmdir", path, errno));
    return {};
}

int open_append(const std::string& path, unsigned mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
}

Result<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("open", path, errno));
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(os_error("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_file(const std::string& path, std::string_view content, unsigned mode) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error("open", path, errno));
    Status st;
    if (!write_all(fd, content)) st = fail(os_error("write", path, errno));
    // Closed whether or not the write worked. A close failure is reported as well, since some file
    // systems deliver write errors only then, but it does not hide an earlier write error.
    if (::close(fd) != 0 && st) return fail(os_error("close", path, errno));
    return st;
}

bool remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

Status replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error("rename", from + " " + to, errno));
    return {};
}

unsigned set_creation_mask(unsigned mask) {
    return static_cast<unsigned>(::umask(static_cast<mode_t>(mask)));
}

int file_mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    return static_cast<int>(st.st_mode & 07777);
}

long long file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::optional<long long> change_time_ns(const std::string& path) {
    struct stat st;
    // lstat looks at a symbolic link itself, where file_identity follows it to the target.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

long long wall_clock_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Same epoch and unit as change_time_ns, so the two can be compared: 2 s and 5 ns give
    // 2000000005.
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const struct timespec& t) {
        return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    return FileIdentity{static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                        ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace certnook::platform
