#pragma once
// The service's files in the working directory of each process that uses them.

namespace certnook::service {

inline constexpr const char* kPidFile = "certnook.pid";
inline constexpr const char* kSocketFile = "certnook.sock";

}  // namespace certnook::service
