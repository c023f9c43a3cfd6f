#pragma once
// Writing a fetched entry into the receiving machine's folder.
#include <string>

#include "base/result.h"
#include "fetch/api_client.h"

namespace certnook::fetch {

// Writes fullchain.pem, privkey.pem (always mode 0600) and info.json into `dir` (created when
// missing). Files whose content is unchanged are left alone; the changed ones are all written
// in full beside their targets first and only then renamed over them, so a failed write
// leaves the old files and a reader never sees a partly written one. A key with the same
// content but a wider mode is narrowed again without counting as a change. True when any
// content changed.
Result<bool> WriteEntryIfChanged(const std::string& dir, const EntryFiles& files);

}  // namespace certnook::fetch
