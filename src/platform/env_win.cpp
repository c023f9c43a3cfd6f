#include "platform/env.h"

#include <stdlib.h>

#include "platform/win_api.h"

namespace certnook::platform {

std::optional<std::string> get_env(const char* name) {
    std::wstring wide = win::widen(name);
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
    value.resize(n);
    return win::narrow(value);
}

// The C runtime keeps its own copy for getenv (OpenSSL reads it); _wputenv_s updates that copy
// and the process's environment block together. An empty value removes the variable there,
// so an empty one is set in the block alone.
void set_env(const std::string& name, const std::string& value) {
    const std::wstring wide = win::widen(name);
    _wputenv_s(wide.c_str(), win::widen(value).c_str());
    SetEnvironmentVariableW(wide.c_str(), win::widen(value).c_str());
}

void unset_env(const std::string& name) {
    const std::wstring wide = win::widen(name);
    _wputenv_s(wide.c_str(), L"");
    SetEnvironmentVariableW(wide.c_str(), nullptr);
}

std::vector<std::string> environment() {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return out;
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) out.push_back(win::narrow(e));
    FreeEnvironmentStringsW(block);
    return out;
}

bool is_env_entry_named(const std::string& entry, const std::string& name) {
    // Windows compares variable names without regard to letter case.
    if (entry.size() < name.size()) return false;
    if (entry.size() > name.size() && entry[name.size()] != '=') return false;
    return CompareStringOrdinal(win::widen(entry.substr(0, name.size())).c_str(), -1,
                                win::widen(name).c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace certnook::platform
