#pragma once
// The HTTP side of DNS provider API calls: endpoint checks and one request on the shared client.
#include <chrono>
#include <string>

#include "base/result.h"
#include "net/http_client.h"

namespace certnook::dns {

struct ApiEndpoint {
    std::string url;   // as given, checked
    std::string host;  // "host" or "host:port" as the Host header carries it
    std::string path;  // from the first "/" after the host, "" when there is none
};

// An http(s) URL with a host.
Result<ApiEndpoint> parse_endpoint(const std::string& url);

// The endpoint setting `env_name` (or its _FILE form), else `fallback`, parsed.
Result<ApiEndpoint> endpoint_from_env(const char* env_name, const char* fallback);

// One request on a fresh handle (calls may come from several threads at once), with
// `timeout` for the whole call (0: none) and the client's default size cap.
net::TransportResult<net::HttpResponse> send_api_request(const net::HttpRequest& request,
                                                         std::chrono::seconds timeout);

}  // namespace certnook::dns
