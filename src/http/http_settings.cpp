/*
 * Turns environment settings into the API listener's address and limits, and into the optional
 * metrics address. Bounded numbers take their defaults from HttpSettings, and the first unusable
 * one ends the reading with an error. The API port differs: a bad value is logged and the default
 * used. Host and port text is split by parse_listen_address, which reads no environment itself.
 */
#include "http/http_settings.h"

#include "base/strings.h"
#include "config/env_lookup.h"
#include "log/log.h"

namespace certnook::http {

int HttpPortFromEnv() {
    auto port = config::env_int("CERTNOOK_HTTP_PORT");
    // The range is tested before the cast to int, so 70000 falls back to the default. Zero falls
    // back too, although parse_listen_address accepts it.
    if (port && *port > 0 && *port <= 65535) return static_cast<int>(*port);
    // An unset variable gets here as well as a bad one; asking for the raw text tells them apart,
    // so only a set one is logged.
    if (config::env_or_file("CERTNOOK_HTTP_PORT"))
        log::linef("CERTNOOK_HTTP_PORT is not a port number; using %d", kDefaultPort);
    return kDefaultPort;
}

Result<HttpSettings> http_settings_from_env() {
    HttpSettings s;
    s.port = HttpPortFromEnv();
    if (auto addr = config::env_or_file("CERTNOOK_HTTP_ADDR")) s.host = *addr;
    auto head = config::env_bounded_int("CERTNOOK_HTTP_MAX_HEADER_BYTES", 1024, 1 << 20,
                                        static_cast<long long>(s.max_head_bytes), " of bytes");
    if (!head) return std::unexpected(head.error());
    s.max_head_bytes = static_cast<size_t>(*head);
    auto all = config::env_bounded_int("CERTNOOK_HTTP_MAX_CONNECTIONS", 1, 1000000,
                                       s.max_connections);
    if (!all) return std::unexpected(all.error());
    s.max_connections = static_cast<unsigned>(*all);
    auto per_ip = config::env_bounded_int("CERTNOOK_HTTP_MAX_CONNECTIONS_PER_IP", 1, 1000000,
                                          s.max_connections_per_ip);
    if (!per_ip) return std::unexpected(per_ip.error());
    s.max_connections_per_ip = static_cast<unsigned>(*per_ip);
    auto timeout = config::env_bounded_int("CERTNOOK_HTTP_TIMEOUT", 1, 3600, s.timeout_seconds,
                                           " of seconds");
    if (!timeout) return std::unexpected(timeout.error());
    s.timeout_seconds = static_cast<unsigned>(*timeout);
    if (auto allow = config::env_or_file("CERTNOOK_API_ALLOW")) {
        auto parsed = ClientAllowList::Parse(*allow);
        if (!parsed)
            return fail("Invalid CERTNOOK_API_ALLOW: " + *allow + " (" + parsed.error().message +
                        "; want comma-separated addresses or CIDRs)");
        s.allow = std::move(*parsed);
    }
    auto mode = config::env_or_file("CERTNOOK_HTTP_MODE");
    // Only the exact text "release" turns this on; anything else, such as "Release", leaves it off
    // without an error.
    s.release = mode && *mode == "release";
    return s;
}

Result<ListenAddress> parse_listen_address(const std::string& text) {
    // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:9464"
    // splits into "[::1]" and "9464". A colon in first place means an empty host and is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return fail("no host:port");
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return fail("an IPv6 address goes in brackets");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        // Without brackets "::1:9464" could be a whole address or an address with a port, so it is
        // refused rather than guessed at.
        return fail("an IPv6 address goes in brackets");
    }
    for (unsigned char c : host)
        if (c <= ' ' || c >= 0x7f || c == '/' || c == '[' || c == ']')
            return fail("the host is not an address or a name");
    long long port = -1;
    if (!parse_int64(text.substr(colon + 1), port) || port < 0 || port > 65535)
        return fail("the port is not a number from 0 to 65535");
    return ListenAddress{std::move(host), static_cast<int>(port)};
}

Result<std::optional<ListenAddress>> metrics_address_from_env() {
    auto text = config::env_or_file("CERTNOOK_METRICS_ADDR");
    // Unset is a success holding nullopt, so a caller has to check the result first and then the
    // optional inside it.
    if (!text) return std::optional<ListenAddress>();
    auto parsed = parse_listen_address(*text);
    if (!parsed)
        return fail("Invalid CERTNOOK_METRICS_ADDR: " + *text + " (" + parsed.error().message +
                    "; want host:port, e.g. 127.0.0.1:9464)");
    return std::optional<ListenAddress>(std::move(*parsed));
}

}  // namespace certnook::http
