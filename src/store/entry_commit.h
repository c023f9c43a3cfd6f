#pragma once
// Replacing an entry's three files as one step, for readers in other processes and across a
// crash of the saver. Two hidden files in the entry folder carry it; neither is ever served:
//   .certnook.lock    advisory lock: readers hold it shared, a save holds it exclusively;
//   .certnook.commit  present while the staged copies (.<file>.tmp) are the entry's content,
//                     from the moment all of them are on disk until all are renamed.
// A saver killed before the mark leaves the old files untouched (its .tmp files are removed by
// the next save); killed after it, readers take the staged copies and the next save finishes
// the renames. Either way a reader sees one whole issuance.
// certnook-fetch replaces its target folder the same way (fetch/entry_writer.h), staging only
// the files that changed: a commit renames the staged copies there are.
#include <string>

#include "base/result.h"
#include "store/entry_files.h"

namespace certnook::store {

std::string entry_lock_path(const std::string& dir);
std::string staging_path(const std::string& dir, const char* file);

// True while a commit is marked but not finished.
bool commit_marked(const std::string& dir);

// Where a reader holding the shared lock finds the entry's current `file`.
std::string current_file(const std::string& dir, const char* file, bool marked);

// Under the exclusive lock, before staging: finishes a marked commit, then removes staging
// files left by a saver that died before its mark.
Status settle_entry(const std::string& dir);

// Under the exclusive lock, once every staged file is written and flushed: marks the staged
// copies as the entry and renames them into place.
Status commit_entry(const std::string& dir);

}  // namespace certnook::store
