#pragma once
// A socket as the system names it: a descriptor on POSIX, a SOCKET (pointer-sized) on Windows.
#include <cstdint>

namespace certnook::platform {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

}  // namespace certnook::platform
