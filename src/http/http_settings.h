#pragma once
// Where the API listens, who may connect, and the limits that keep hostile clients from
// holding the service: each an environment setting (or its _FILE form) with a default.
#include <cstddef>
#include <string>

#include "base/result.h"
#include "http/client_allow.h"

namespace certnook::http {

inline constexpr int kDefaultPort = 10000;

struct HttpSettings {
    std::string host = "0.0.0.0";   // CERTNOOK_HTTP_ADDR: all IPv4 interfaces by default
    int port = kDefaultPort;        // CERTNOOK_HTTP_PORT; 0 binds any free port
    size_t max_head_bytes = 8192;   // CERTNOOK_HTTP_MAX_HEADER_BYTES: request line and headers
    unsigned max_connections = 4096;        // CERTNOOK_HTTP_MAX_CONNECTIONS
    unsigned max_connections_per_ip = 64;   // CERTNOOK_HTTP_MAX_CONNECTIONS_PER_IP
    unsigned timeout_seconds = 10;  // CERTNOOK_HTTP_TIMEOUT: a connection idle this long ends
    ClientAllowList allow;          // CERTNOOK_API_ALLOW: everyone by default
    bool release = false;           // CERTNOOK_HTTP_MODE=release
};

// CERTNOOK_HTTP_PORT (or its _FILE form) when it is a port number, else 10000.
int HttpPortFromEnv();

// Every setting above from the environment; a set but unusable value is an error
// ("Invalid NAME: VALUE (...)"). An unusable port keeps 10000, as it always has.
Result<HttpSettings> http_settings_from_env();

}  // namespace certnook::http
