#include "service/service_mode.h"

#include <chrono>
#include <thread>

namespace certnook::service {

void RunServiceTasks(const ServiceTasks& tasks) {
    for (const auto* task : {&tasks.control_socket, &tasks.http_server, &tasks.renewal_loop}) {
        if (*task) std::thread(*task).detach();
    }
    // The process ends through "stop", a fatal log or a signal; this task only keeps it alive.
    while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace certnook::service
