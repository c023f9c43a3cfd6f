#pragma once
// The libidn2 functions host names need, in one table. Only issuance converts names, so on
// Linux libidn2 (and libunistring under it) is opened on first use rather than mapped by an
// idle service; the Windows build links it statically and the table holds those functions.
#include <idn2.h>

#include "base/result.h"

namespace certnook::acme {

struct Idn2Api {
    decltype(&idn2_to_ascii_8z) to_ascii_8z;
    decltype(&idn2_strerror) strerror;
    decltype(&idn2_free) free;
};

// The process's table; a failure ("libidn2.so.0: <reason>") is retried by the next call.
Result<const Idn2Api*> idn2_api();

}  // namespace certnook::acme
