#pragma once
// Writing a fetched entry into the receiving machine's folder.
#include <functional>
#include <string>

#include "base/result.h"
#include "fetch/api_client.h"
#include "platform/file_lock.h"

namespace certnook::fetch {

// The receiving machine's folder for one entry, held by one run at a time. It is replaced the
// way the store replaces an entry folder (store/entry_commit.h): the changed files are staged
// beside their targets, a commit mark names them as the entry, then they are renamed; a run
// that dies after the mark is finished by the next one, one that dies before it is undone.
class TargetFolder {
  public:
    // Creates `dir` when missing, takes its lock (waiting while another run holds it) and
    // finishes or undoes a replacement that a crashed run left, before anything else.
    static Result<TargetFolder> Open(const std::string& dir);

    const std::string& dir() const { return dir_; }

    // The installed chain, empty when there is none.
    std::string InstalledChain() const;

    // Writes fullchain.pem, privkey.pem (always mode 0600) and info.json. Files whose content
    // is unchanged are left alone; the changed ones replace theirs as one step. A key with the
    // same content but a wider mode is narrowed again without counting as a change.
    // `before_change`, when given, runs once everything is staged and before any file is
    // replaced, only when content changes; its failure leaves the old files. True when any
    // content changed.
    Result<bool> WriteIfChanged(const EntryFiles& files,
                                const std::function<Status()>& before_change = {});

  private:
    std::string dir_;
    platform::FileLock lock_;
};

// Open and WriteIfChanged in one call.
Result<bool> WriteEntryIfChanged(const std::string& dir, const EntryFiles& files);

}  // namespace certnook::fetch
