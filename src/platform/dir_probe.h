#pragma once
// Whether a folder can be made and written, found out without leaving anything behind.
#include <string>

#include "base/result.h"

namespace certnook::platform {

// Creates the missing levels of `dir`, writes and removes a small file in it, and removes the
// levels it created. The error names the step that failed ("mkdir /proc/nope: ...").
Status probe_writable_dir(const std::string& dir);

}  // namespace certnook::platform
