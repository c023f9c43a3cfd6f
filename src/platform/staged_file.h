#pragma once
// Replacing several files together: each new content is first written in full to a temporary
// file beside its target and flushed to disk; only when all are ready are they renamed over
// their targets, so a failed write leaves every target as it was.
#include <string>
#include <string_view>

#include "base/result.h"

namespace certnook::platform {

class StagedFile {
  public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    ~StagedFile();  // removes the temporary file unless committed

    // Writes `content` to a new temporary file in the directory of `target` (named `temp`
    // when given, else a unique name). The mode is the one of the file it will replace, or
    // `mode` (under the creation mask) for a new file; with `exact_mode` it is `mode` in
    // every case.
    static Result<StagedFile> write(const std::string& target, std::string_view content,
                                    unsigned mode, const std::string& temp = {},
                                    bool exact_mode = false);

    // Renames the temporary file over the target.
    Status commit();

    // Puts the temporary file at the target only when nothing is there: a file that appeared
    // meanwhile (another run, another program) is never replaced. `exists` tells that case.
    Status commit_new(bool* exists = nullptr);

    // Leaves the temporary file in place for whoever renames it later.
    void release() { temp_.clear(); }

    const std::string& temp_path() const { return temp_; }

  private:
    // Removes a temporary file that was never committed.
    static void discard(const std::string& temp);

    std::string target_;
    std::string temp_;
};

// Flushes a directory's entries (the renames within it) to disk.
Status sync_directory(const std::string& dir);

}  // namespace certnook::platform
