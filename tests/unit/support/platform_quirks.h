#pragma once
// What differs between the builds a test runs on: the system's own words for a failure, as
// the platform layer passes them on, and whether we run under Wine, which keeps no ACLs on
// files and does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE.
#include <string>

#ifdef _WIN32
#include "platform/win_api.h"
#endif

namespace certnook::testing_support {

#ifdef _WIN32
inline std::string os_error_text(const char* /*posix*/, unsigned long windows_code) {
    return platform::win::error_text(windows_code);
}

inline bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#else
inline std::string os_error_text(const char* posix, unsigned long /*windows_code*/) {
    return posix;
}

inline bool under_wine() { return false; }
#endif

}  // namespace certnook::testing_support
