#pragma once
// The service's files in the working directory of each process that uses them.

namespace certnook::service {

inline constexpr const char* kPidFile = "certnook.pid";
inline constexpr const char* kSocketFile = "certnook.sock";
// Locked by the running service for its whole life: one service per folder, however started.
inline constexpr const char* kLockFile = "certnook.lock";

}  // namespace certnook::service
