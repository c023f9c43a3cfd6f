/*
 * Runs the HTTP server on a detached thread while the calling thread sleeps for good. The server
 * thread and the issuance callback hold config by reference, which is sound only because this
 * function does not return.
 */
#include "http/api_task.h"

#include <chrono>
#include <thread>

#include "acme/apply.h"
#include "acme/issuance_registry.h"
#include "http/server.h"
#include "store/cert_store.h"

namespace certnook::http {

void ServeApiOnly(const config::AppConfig& config) {
    static store::CertStore store(config.CertDir);
    static acme::IssuanceRegistry registry(
        [&config](const config::Domain& domain) { return acme::Apply(config, store, domain); });
    std::thread([&config] {
        InitHttpServer("0.0.0.0", HttpPortFromEnv(), config, store, registry);
    }).detach();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace certnook::http
