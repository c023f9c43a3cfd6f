/*
 * Succeeds without doing any work, so repeated calls cost nothing.
 */
#include "platform/socket_startup.h"

namespace certnook::platform {

bool start_sockets() { return true; }

}  // namespace certnook::platform
