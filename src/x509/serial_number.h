#pragma once
// A certificate's serial number as CAs show it (Pebble's status pages, `openssl x509 -serial`).
#include <string>
#include <string_view>

#include "base/result.h"

namespace certnook::x509 {

// The serial number of the DER certificate in lower-case hexadecimal, without leading zeros.
Result<std::string> serial_hex(std::string_view der);

// The same for the first certificate of a PEM chain.
Result<std::string> first_serial_hex(std::string_view pem);

}  // namespace certnook::x509
