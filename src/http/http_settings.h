#pragma once
// Where the API listens, who may connect, and the limits that keep hostile clients from
// holding the service: each an environment setting (or its _FILE form) with a default.
#include <cstddef>
#include <optional>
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

// Where a second listener (the metrics and health pages) is bound.
struct ListenAddress {
    std::string host;  // an IPv6 literal without its brackets
    int port = 0;
};

// "HOST:PORT" or "[IPV6]:PORT", port 0 to 65535 (0: any free one).
Result<ListenAddress> parse_listen_address(const std::string& text);

// CERTNOOK_METRICS_ADDR (or its _FILE form): nullopt when unset; a set but unusable value is
// an error ("Invalid CERTNOOK_METRICS_ADDR: VALUE (...)").
Result<std::optional<ListenAddress>> metrics_address_from_env();

}  // namespace certnook::http
