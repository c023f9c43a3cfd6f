#pragma once
// Libraries opened at run time by name, for code a process needs only some of the time.
#include <string>

#include "base/result.h"

namespace certnook::platform {

// An opened library. It stays loaded for the rest of the process: the functions taken from it
// may be called from anywhere at any later time.
class SharedLibrary {
  public:
    // Failure: "<name>: <the system's reason>".
    static Result<SharedLibrary> Open(const std::string& name);

    // The address of the exported name. Failure names the library and the symbol.
    Result<void*> symbol(const char* name) const;

    // Points `slot` (a function pointer) at the exported function of that name.
    template <class Fn>
    Status bind(const char* name, Fn& slot) const {
        auto address = symbol(name);
        if (!address) return std::unexpected(address.error());
        slot = reinterpret_cast<Fn>(*address);
        return {};
    }

    const std::string& name() const { return name_; }

  private:
    SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

    void* handle_;
    std::string name_;
};

}  // namespace certnook::platform
