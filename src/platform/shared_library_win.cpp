/*
 * Loads a library through LoadLibraryW and finds its exports with GetProcAddress, adding the
 * library's name to the system's error text.
 */
#include "platform/shared_library.h"

#include "platform/win_api.h"

namespace certnook::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::string& name) {
    HMODULE module = LoadLibraryW(win::widen(name).c_str());
    if (!module) return fail(name + ": " + win::error_text(GetLastError()));
    return SharedLibrary(reinterpret_cast<void*>(module), name);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
    // Null is itself the failure here, so no earlier error state needs clearing.
    if (!address)
        return fail(name_ + ": " + name + ": " + win::error_text(GetLastError()));
    return reinterpret_cast<void*>(address);
}

}  // namespace certnook::platform
