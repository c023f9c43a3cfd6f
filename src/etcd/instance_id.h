#pragma once
// Who holds a lock, as the lock's value tells people and other instances:
// "<host> pid <pid> instance <16 hex digits>". The random part tells apart two processes that
// share a host name and a pid (a restart in a fresh container). It is no secret.
#include <string>

namespace certnook::etcd {

// A new identity on each call: a process takes one at start and keeps it.
std::string new_instance_id();

}  // namespace certnook::etcd
