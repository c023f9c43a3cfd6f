#pragma once
// Service mode: the control-socket listener, the HTTP server and the renewal loop, each on a task
// of its own, started in that order; the calling task then waits for ever.
#include <functional>

namespace certnook::service {

struct ServiceTasks {
    std::function<void()> control_socket;
    std::function<void()> http_server;
    std::function<void()> renewal_loop;
};

// No task is expected to return: one that does ends the service through a fatal log.
[[noreturn]] void RunServiceTasks(const ServiceTasks& tasks);

}  // namespace certnook::service
