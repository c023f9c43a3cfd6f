#pragma once
// Where the store lives and how to reach etcd, from the environment (each setting also in its
// _FILE form). A set but unusable value is an error "Invalid NAME: VALUE (...)"; the
// password is never shown in one.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"

namespace certnook::etcd {

enum class StoreKind { kFolder, kEtcd };

struct EtcdSettings {
    std::vector<std::string> endpoints{"http://127.0.0.1:2379"};  // CERTNOOK_ETCD_ENDPOINTS
    std::string prefix = "/certnook/";                            // CERTNOOK_ETCD_PREFIX
    std::string username;                                         // CERTNOOK_ETCD_USERNAME
    std::string password;  // CERTNOOK_ETCD_PASSWORD: a secret, never logged
    int64_t lease_ttl_seconds = 15;  // CERTNOOK_ETCD_LEASE_TTL
    // CERTNOOK_ETCD_CA_CERTIFICATES (PEM files separated by ";", in place of the system's
    // roots), CERTNOOK_ETCD_CLIENT_CERT and CERTNOOK_ETCD_CLIENT_KEY (PEM files), read into
    // the HTTP settings.
    net::HttpSettings http;
    // Each request, the wait for its answer included. A leader loss holds a write for
    // seconds; after this the next endpoint is tried.
    std::chrono::seconds request_timeout{5};
    std::chrono::seconds connect_timeout{2};
};

// CERTNOOK_STORE: "folder" (the default) or "etcd".
Result<StoreKind> store_kind_from_env();

Result<EtcdSettings> etcd_settings_from_env();

// One endpoint URL as CERTNOOK_ETCD_ENDPOINTS takes it: http or https, a host, an optional
// port, no path, query or user; the URL without a final "/" (the reason when unusable).
Result<std::string> parse_endpoint(std::string_view url);

}  // namespace certnook::etcd
