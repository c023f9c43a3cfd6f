/*
 * Does the file-system work through the wide-character Windows API: paths are widened on the way
 * in, and those the system returns are narrowed on the way out. Both slashes separate levels, and
 * root_length tells dir_name and make_dir which leading part must stay whole. Error texts rest on
 * the thread's last error, so they are built before a handle is closed. A POSIX mode matters just
 * where a file is created, and there only as the question whether it is secret, which selects an
 * owner-only descriptor.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <io.h>

#include "platform/win_api.h"

namespace certnook::platform {
namespace {

using win::widen;

// Takes no error code, unlike its POSIX namesake, so it must be called before another Windows call
// can replace the last error.
std::string os_error(const std::string& op, const std::string& path) {
    return win::last_error(op + " " + path);
}

// Length of the part of `path` that names a root: "C:\" 3, "C:" 2, "\\server\share\" up to
// the share, "\" 1, a relative path 0.
size_t root_length(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':')
        return path.size() >= 3 && win::is_separator(path[2]) ? 3 : 2;
    // In "\\srv\share\x" the server ends at index 5 and the share at 11, so the root is 12 long,
    // its closing separator included. When either end is missing, the whole path is the root.
    if (path.size() >= 2 && win::is_separator(path[0]) && win::is_separator(path[1])) {
        size_t server_end = path.find_first_of("/\\", 2);
        if (server_end == std::string::npos) return path.size();
        size_t share_end = path.find_first_of("/\\", server_end + 1);
        return share_end == std::string::npos ? path.size() : share_end + 1;
    }
    return !path.empty() && win::is_separator(path[0]) ? 1 : 0;
}

Status make_one_dir(const std::string& path, bool exist_ok) {
    if (CreateDirectoryW(widen(path).c_str(), nullptr)) return {};
    // Accepting an existing entry lets make_dir with `parents` run again, or beside another
    // process making the same levels.
    if (exist_ok && GetLastError() == ERROR_ALREADY_EXISTS) return {};
    return fail(os_error("mkdir", path));
}

}  // namespace

PathState path_state(const std::string& path) {
    if (GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return PathState::kExists;
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PathState::kMissing;
    return PathState::kUnknown;
}

bool is_directory(const std::string& path) {
    DWORD attrs = GetFileAttributesW(widen(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Result<std::string> current_dir() {
    // Asked with no buffer, the call returns the size with the terminating zero; the second call
    // returns the length without it. "C:\tmp" gives 7, then 6.
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    // A result that does not fit means the working directory became longer between the two calls,
    // and the buffer content is not usable.
    if (n == 0 || n >= buf.size()) return fail(win::last_error("getwd"));
    buf.resize(n);
    return win::narrow(buf);
}

Status change_dir(const std::string& path) {
    if (!SetCurrentDirectoryW(win::widen(path).c_str())) return fail(win::last_error("chdir " + path));
    return {};
}

Result<std::string> executable_path() {
    // The path may exceed MAX_PATH; grow until it fits.
    for (DWORD size = MAX_PATH; size <= 32768 * 2; size *= 2) {
        std::wstring buf(size, L'\0');
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
        if (n == 0) return fail(win::last_error("GetModuleFileName"));
        // A truncated path returns the full buffer size, so only a smaller count proves that it
        // fits. The sizes tried run 260, 520 and so on up to 33280, the last double within the
        // limit.
        if (n < size) {
            buf.resize(n);
            return win::narrow(buf);
        }
    }
    return fail("GetModuleFileName: path too long");
}

std::string dir_name(const std::string& path) {
    size_t root = root_length(path);
    auto pos = path.find_last_of("/\\");
    if (pos == std::string::npos) return root == 2 ? path : ".";
    // The last separator belongs to the root, which is kept whole: "C:\x" gives "C:\", because
    // "C:" alone would mean the current folder of that drive.
    if (pos < root) return path.substr(0, root);
    return path.substr(0, pos);
}

Status make_dir(const std::string& path, unsigned /*mode: folders inherit their ACL*/,
                bool parents) {
    if (!parents) return make_one_dir(path, false);
    // Starts behind the root, since a drive or share cannot be created. "C:\a\b" has a root of 3,
    // so the loop makes "C:\a" and the last line makes the full path.
    for (size_t pos = path.find_first_of("/\\", root_length(path)); pos != std::string::npos;
         pos = path.find_first_of("/\\", pos + 1)) {
        std::string prefix = path.substr(0, pos);
        if (prefix.empty() || is_directory(prefix)) continue;
        // A level that appears after the check above is accepted through exist_ok.
        if (auto made = make_one_dir(prefix, true); !made) return made;
    }
    return make_one_dir(path, true);
}

Status remove_dir(const std::string& path) {
    if (!RemoveDirectoryW(widen(path).c_str())) return fail(os_error("rmdir", path));
    return {};
}

int open_append(const std::string& path, unsigned mode) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end, even when
    // several processes share the log file.
    win::OwnerOnly owner;
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           win::is_secret_mode(mode) ? owner.get() : nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND);
    // On success the descriptor owns the handle and closing it closes both; only on failure is the
    // handle still ours to close.
    if (fd < 0) CloseHandle(h);
    return fd;
}

Result<std::string> read_file(const std::string& path) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(os_error("open", path));
    std::string out;
    char buf[65536];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            // The text is built before CloseHandle, which could replace the last error.
            std::string error = os_error("read", path);
            CloseHandle(h);
            return fail(error);
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

Status write_file(const std::string& path, std::string_view content, unsigned mode) {
    // A new secret file is owner-only from its creation; an existing one keeps its ACL,
    // as an existing file keeps its mode on POSIX.
    win::OwnerOnly owner;
    // Without FILE_SHARE_WRITE the open fails while another program has the file open for writing,
    // and keeps new writers out until the handle is closed. Readers are let in.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE,
                           win::is_secret_mode(mode) ? owner.get() : nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(os_error("open", path));
    Status st;
    if (!win::write_handle(h, content)) st = fail(os_error("write", path));
    // The handle is closed in either case, and a close failure is reported only when no write
    // error came first.
    if (!CloseHandle(h) && st) return fail(os_error("close", path));
    return st;
}

bool remove_file(const std::string& path) {
    return DeleteFileW(widen(path).c_str()) != 0;
}

// A target that another program holds open (a web server reading its key, a backup tool)
// cannot be replaced until it is closed, where POSIX would let the reader keep the old file.
// Such reads are short, so the rename is tried again for up to about two seconds.
Status replace_file(const std::string& from, const std::string& to) {
    const std::wstring wide_from = widen(from), wide_to = widen(to);
    DWORD pause_ms = 1, waited_ms = 0;
    while (!MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        // A target or folder we may not change also reports ERROR_ACCESS_DENIED, so a lasting
        // refusal is returned only after the full wait.
        bool held_open = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
        if (!held_open || waited_ms >= 2000) return fail(os_error("rename", from + " " + to));
        Sleep(pause_ms);
        waited_ms += pause_ms;
        // The pauses double from 1 to 64 ms and then stay there: 63 ms after the first six, then
        // 64 more for each. The last try comes once 2047 ms of pauses are counted.
        pause_ms = pause_ms < 64 ? pause_ms * 2 : 64;
    }
    return {};
}

unsigned set_creation_mask(unsigned /*mask*/) {
    return 0;
}

// Windows has no mode bits: a folder reads as 0755, a file as 0600 when its ACL lets only its
// owner in, 0444 when read-only, else 0644.
int file_mode(const std::string& path) {
    std::wstring wide = widen(path);
    DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return -1;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return 0755;
    // Asked before the read-only attribute, so a file that is both owner-only and read-only reads
    // as 0600.
    if (win::is_owner_only(wide)) return 0600;
    return (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
}

long long file_size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return -1;
    // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1
    // and low 5 give 4294967301.
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<long long> change_time_ns(const std::string& path) {
    // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened, and
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, as lstat does.
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    FILE_BASIC_INFO info{};
    bool ok = GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    // The latest of the three: not every file system (nor Wine) keeps the change time.
    long long ticks = info.ChangeTime.QuadPart;
    if (info.LastWriteTime.QuadPart > ticks) ticks = info.LastWriteTime.QuadPart;
    if (info.CreationTime.QuadPart > ticks) ticks = info.CreationTime.QuadPart;
    return win::filetime_to_unix_ns(ticks);
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    // Followed like a read (no FILE_FLAG_OPEN_REPARSE_POINT); the file index is the inode.
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION by_handle{};
    FILE_BASIC_INFO basic{};
    // Two queries are needed: the first gives volume, index and size but has no change time, which
    // the second supplies. If either fails there is no identity, rather than one with zeros that
    // could compare equal to another.
    bool ok = GetFileInformationByHandle(h, &by_handle) &&
              GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    auto join = [](DWORD high, DWORD low) {
        return (static_cast<unsigned long long>(high) << 32) | low;
    };
    return FileIdentity{by_handle.dwVolumeSerialNumber,
                        join(by_handle.nFileIndexHigh, by_handle.nFileIndexLow),
                        static_cast<long long>(join(by_handle.nFileSizeHigh, by_handle.nFileSizeLow)),
                        win::filetime_to_unix_ns(basic.LastWriteTime.QuadPart),
                        win::filetime_to_unix_ns(basic.ChangeTime.QuadPart)};
}

long long wall_clock_ns() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    // The clock counts in the same units as file times and passes through the same conversion, so
    // the result can be compared with change_time_ns.
    return win::filetime_to_unix_ns((static_cast<long long>(ft.dwHighDateTime) << 32) |
                                    ft.dwLowDateTime);
}

}  // namespace certnook::platform
