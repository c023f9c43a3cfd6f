#include "crypto/ossl.h"

#include <openssl/err.h>

namespace certnook::crypto {

std::string openssl_error(const std::string& fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace certnook::crypto
