/*
 * Provides the libidn2 function table, from linked symbols on Windows and from the shared library
 * elsewhere.
 */
#include "acme/idn2_api.h"

#include "base/load_once.h"
#include "platform/shared_library.h"

namespace certnook::acme {
namespace {

Result<Idn2Api> load_table() {
#ifdef _WIN32
    return Idn2Api{idn2_to_ascii_8z, idn2_strerror, idn2_free};
#else
    auto lib = platform::SharedLibrary::Open("libidn2.so.0");
    if (!lib) return std::unexpected(lib.error());
    Idn2Api api{};
    // All three binds run while the list is built; the first failure found is returned instead of
    // a partly filled table.
    for (Status s : {lib->bind("idn2_to_ascii_8z", api.to_ascii_8z),
                     lib->bind("idn2_strerror", api.strerror), lib->bind("idn2_free", api.free)}) {
        if (!s) return std::unexpected(s.error());
    }
    return api;
#endif
}

}  // namespace

Result<const Idn2Api*> idn2_api() {
    static LoadOnce<Idn2Api> table(load_table);
    return table.get();
}

}  // namespace certnook::acme
