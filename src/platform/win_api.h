#pragma once
// Windows build only: UTF-8 <-> UTF-16 at the API boundary, system error texts, and the
// owner-only security descriptor given to secret files and the control pipe.
#ifndef _WIN32
#error "win_api.h is for the Windows build"
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace certnook::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a Win32 or WSA error code, without the trailing line end
// ("error N" when the system has no text, as Wine for WSA codes).
std::string error_text(DWORD code);
// "<op>: <message of GetLastError()>".
std::string last_error(const std::string& op);

// Writes every byte to the handle; false with GetLastError() set on failure.
bool write_handle(HANDLE h, std::string_view data);

// Whether a path separator: Windows takes both.
inline bool is_separator(char c) { return c == '/' || c == '\\'; }

// A DACL that grants everything to the current user, SYSTEM and the Administrators (who
// stand for root) and nothing to anyone else, not inherited from the folder. `get()` is null
// when it could not be built.
class OwnerOnly {
  public:
    OwnerOnly();
    ~OwnerOnly();
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }
    PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// Narrows an existing file to the owner-only DACL.
bool restrict_to_owner(const std::wstring& path);
// Whether the file's DACL is protected and grants nobody but those three.
bool is_owner_only(const std::wstring& path);

// Mode bits without group or other access mean a secret file.
inline bool is_secret_mode(unsigned mode) { return (mode & 077) == 0; }

// Unix time in nanoseconds from a FILETIME-style count of 100 ns since 1601.
long long filetime_to_unix_ns(long long ticks);

}  // namespace certnook::platform::win
