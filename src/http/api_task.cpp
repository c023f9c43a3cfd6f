#include "http/api_task.h"

#include <chrono>
#include <thread>

#include "acme/issuance_registry.h"
#include "http/server.h"
#include "store/cert_store.h"

namespace certnook::http {

void ServeApiOnly(const config::AppConfig& config) {
    static acme::IssuanceRegistry registry([](const config::Domain&) -> Status {
        return fail("issuance is not available in this build");
    });
    static store::CertStore store(config.CertDir);
    std::thread([&config] {
        InitHttpServer("0.0.0.0", HttpPortFromEnv(), config, store, registry);
    }).detach();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace certnook::http
