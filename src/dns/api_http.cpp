/*
 * Checks and splits provider endpoints and sends single API requests. parse_endpoint does the
 * checking for endpoint_from_env too, while send_api_request builds a new client with
 * api_http_settings for each request.
 */
#include "dns/api_http.h"

#include "base/strings.h"
#include "config/env_lookup.h"

namespace certnook::dns {
namespace {

net::HttpSettings api_http_settings(std::chrono::seconds timeout) {
    net::HttpSettings s;
    s.request_timeout = timeout;
    // A zero timeout lifts the limit on the whole call, but connecting is still limited to 30 s.
    s.connect_timeout = timeout.count() > 0 ? timeout : std::chrono::seconds(30);
    s.response_header = std::chrono::seconds(0);  // the whole-call time-out bounds it
    s.user_agent = "certnook";
    s.accept_compressed = false;
    return s;
}

}  // namespace

Result<ApiEndpoint> parse_endpoint(const std::string& url) {
    if (!starts_with(url, "https://") && !starts_with(url, "http://")) {
        return fail(strprintf("endpoint %s is not an http(s) URL", url.c_str()));
    }
    size_t host_start = url.find("://") + 3;
    size_t host_end = url.find_first_of("/?#", host_start);
    if (host_end == std::string::npos) host_end = url.size();
    if (host_end == host_start) return fail(strprintf("endpoint %s has no host", url.c_str()));
    ApiEndpoint e;
    e.url = url;
    e.host = url.substr(host_start, host_end - host_start);
    // libcurl leaves a scheme's default port out of the Host header.
    bool https = starts_with(url, "https://");
    if (ends_with(e.host, https ? ":443" : ":80")) e.host.resize(e.host.rfind(':'));
    e.path = url.substr(host_end);
    return e;
}

Result<ApiEndpoint> endpoint_from_env(const char* env_name, const char* fallback) {
    return parse_endpoint(config::env_or_file(env_name).value_or(fallback));
}

net::TransportResult<net::HttpResponse> send_api_request(const net::HttpRequest& request,
                                                         std::chrono::seconds timeout) {
    auto http = net::HttpClient::Create(api_http_settings(timeout));
    if (!http) {
        // The reason (libcurl missing, say) is what the operator needs to see.
        return std::unexpected(net::TransportError{request.method, request.url,
                                                   http.error().message, true});
    }
    return (*http)->Send(request);
}

}  // namespace certnook::dns
