/*
 * Turns environment values into the DNS settings for challenge checks. LoadResolverSettings reads
 * the two switches first, then parses the server list into host and port entries and resolves each
 * host to an address over the transport just chosen. A parse or lookup error is returned in place
 * of partial settings, with the variable's name put in front of it.
 */
#include "dns/resolver_settings.h"

#include <algorithm>

#include "base/strings.h"
#include "config/env_lookup.h"

namespace certnook::dns {
namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

// Signs are refused before parse_int64 is asked, so "+53" fails just as "0" and "65536" do. port
// is written only on success and otherwise keeps its value.
bool parse_port(const std::string& text, int& port) {
    long long v = 0;
    if (text.empty() || text[0] == '+' || text[0] == '-' || !parse_int64(text, v) || v < 1 ||
        v > 65535) {
        return false;
    }
    port = static_cast<int>(v);
    return true;
}

}  // namespace

Result<std::vector<ServerEntry>> parse_server_list(const std::string& text) {
    std::vector<ServerEntry> out;
    for (const auto& raw : split(text, ',')) {
        std::string item = trim(raw);
        // Empty items are skipped, so "a,,b," gives two entries and "," gives none.
        if (item.empty()) continue;
        ServerEntry e;
        bool ok = true;
        if (item.front() == '[') {
            size_t close = item.find(']');
            // "[]" has its bracket at 1, so close > 1 demands a host between the brackets.
            // "[::1]:53" has close 4, host "::1" and rest ":53".
            ok = close != std::string::npos && close > 1;
            if (ok) {
                e.host = item.substr(1, close - 1);
                std::string rest = item.substr(close + 1);
                if (!rest.empty()) ok = rest[0] == ':' && parse_port(rest.substr(1), e.port);
            }
        } else if (std::count(item.begin(), item.end(), ':') > 1) {
            e.host = item;  // a bare IPv6 address
            // With several colons there is no telling a port apart, so the whole item must be an
            // address; "a:1:2" fails here.
            ok = is_ip_literal(item);
        } else if (size_t colon = item.find(':'); colon != std::string::npos) {
            e.host = item.substr(0, colon);
            // ":53" fails for its missing host, "dns:" for its empty port.
            ok = !e.host.empty() && parse_port(item.substr(colon + 1), e.port);
        } else {
            e.host = item;
        }
        if (!ok) return fail(strprintf("bad DNS server %s", item.c_str()));
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<ServerAddress>> resolve_servers(const std::vector<ServerEntry>& entries,
                                                   const QueryOptions& options,
                                                   const AddressFn& lookup) {
    std::vector<ServerAddress> out;
    for (const auto& e : entries) {
        if (is_ip_literal(e.host)) {
            out.push_back(ServerAddress{e.host, e.port});
            continue;
        }
        auto ip = lookup(e.host, options);
        // One failed lookup gives up the whole list, including servers already resolved.
        if (!ip) return std::unexpected(ip.error());
        out.push_back(ServerAddress{*ip, e.port});
    }
    return out;
}

QueryOptions ResolverSettings::options() const {
    QueryOptions o;
    o.tcp = tcp_only;
    return o;
}

Result<ResolverSettings> LoadResolverSettings() {
    ResolverSettings s;
    s.tcp_only = config::env_bool("CERTNOOK_DNS_TCP_ONLY");
    s.follow_cname = !config::env_bool("CERTNOOK_DISABLE_CNAME_SUPPORT");
    if (auto text = config::env_or_file("CERTNOOK_DNS_RESOLVERS")) {
        auto entries = parse_server_list(*text);
        if (!entries) return fail("CERTNOOK_DNS_RESOLVERS: " + entries.error().message);
        // options() copies tcp_only, so that switch has to be read before this call.
        auto servers = resolve_servers(*entries, s.options());
        if (!servers) return fail("CERTNOOK_DNS_RESOLVERS: " + servers.error().message);
        s.servers = std::move(*servers);
    }
    return s;
}

}  // namespace certnook::dns
