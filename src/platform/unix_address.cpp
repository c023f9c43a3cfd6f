/*
 * Builds a zeroed AF_UNIX address around a socket file's path.
 */
#include "platform/unix_address.h"

#include <cstring>

namespace certnook::platform {

bool make_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path is refused, so a zero byte from the memset ends it.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

}  // namespace certnook::platform
