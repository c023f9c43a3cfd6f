#include "platform/shared_library.h"

#include <dlfcn.h>

namespace certnook::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::string& name) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // glibc's text begins with the name already ("<name>: cannot open shared object ...").
        const char* text = dlerror();
        return fail(text ? std::string(text) : name + ": cannot be loaded");
    }
    return SharedLibrary(handle, name);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
    dlerror();  // a null address alone does not tell a failure; the error state does
    void* address = dlsym(handle_, name);
    if (const char* text = dlerror()) return fail(text);
    if (!address) return fail(name_ + ": " + name + " is null");
    return address;
}

}  // namespace certnook::platform
