#pragma once
// File-system calls with a Windows counterpart: status queries, directories, whole-file I/O, modes.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace certnook::platform {

enum class PathState { kExists, kMissing, kUnknown };  // kUnknown: the query itself failed
PathState path_state(const std::string& path);

bool is_directory(const std::string& path);

Result<std::string> current_dir();
// Makes `path` the working directory, against which every relative path resolves.
Status change_dir(const std::string& path);
Result<std::string> executable_path();
std::string dir_name(const std::string& path);

// Creates one directory level (mkdir -p when `parents`).
Status make_dir(const std::string& path, unsigned mode, bool parents = false);

// Removes an empty directory.
Status remove_dir(const std::string& path);

// Opens for append (write-only, create with `mode`); returns the descriptor or -1.
int open_append(const std::string& path, unsigned mode);

Result<std::string> read_file(const std::string& path);

// Creates or truncates the file with `mode` (for a new file) and writes the whole text.
Status write_file(const std::string& path, std::string_view content, unsigned mode);

bool remove_file(const std::string& path);

// Renames `from` over `to` in one step, replacing a file already there (rename(2); on Windows,
// where the C library's rename refuses an existing target, MoveFileExW).
Status replace_file(const std::string& from, const std::string& to);

// Sets the mask that new files' modes pass through (umask); returns the previous one. Windows
// has none (a new file takes the folder's ACL): there it does nothing and returns 0.
unsigned set_creation_mask(unsigned mask);

// Mode bits of an existing path, or -1.
int file_mode(const std::string& path);

// Size in bytes of an existing file, or -1.
long long file_size(const std::string& path);

// When the path's inode last changed (creation, rename, mode), in nanoseconds of the
// wall clock, or nullopt when there is nothing at the path.
std::optional<long long> change_time_ns(const std::string& path);
long long wall_clock_ns();

// What tells one version of a file from another without reading it: a replaced file (rename
// over it) has a new inode, a rewritten one a new size or times. Equal only for two present files.
struct FileIdentity {
    unsigned long long device = 0, inode = 0;
    long long size = -1, modified_ns = 0, changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
// nullopt when nothing is at the path (links are followed, as by a read).
std::optional<FileIdentity> file_identity(const std::string& path);

}  // namespace certnook::platform
