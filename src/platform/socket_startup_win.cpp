#include "platform/socket_startup.h"

#include <winsock2.h>

namespace certnook::platform {

bool start_sockets() {
    // Never paired with WSACleanup: sockets stay usable until the process ends.
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

}  // namespace certnook::platform
