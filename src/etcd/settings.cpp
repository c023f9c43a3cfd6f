/*
 * Turns the CERTNOOK_* environment settings into a store kind and an EtcdSettings, stopping at the
 * first bad value with an error that names the variable. Endpoints, prefix, credentials and lease
 * TTL are checked first, then the certificate files are read into the HTTP settings. Settings that
 * are absent keep the defaults of EtcdSettings. PEM files are parsed here, so a wrong path or a
 * mismatched key shows up when settings are loaded and not at the first connection.
 */
#include "etcd/settings.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/strings.h"
#include "config/env_lookup.h"
#include "crypto/ossl.h"
#include "net/trust_roots.h"
#include "platform/fs.h"

namespace certnook::etcd {
namespace {

// The message reads like "Invalid CERTNOOK_STORE: disk (want folder or etcd)". The value is shown
// as given, so a caller with a secret must pass a mask.
std::unexpected<Error> invalid(const char* name, const std::string& value,
                               const std::string& why) {
    return fail(strprintf("Invalid %s: %s (%s)", name, value.c_str(), why.c_str()));
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_';
}

Result<std::string> read_pem_file(const char* name, const std::string& path) {
    auto pem = platform::read_file(path);
    if (!pem) return invalid(name, path, "cannot read it: " + pem.error().message);
    return std::move(*pem);
}

// The client certificate and key: both or neither, each a PEM file, the key the certificate's.
Status read_client_identity(net::HttpSettings& http) {
    auto cert_path = config::env_or_file("CERTNOOK_ETCD_CLIENT_CERT");
    auto key_path = config::env_or_file("CERTNOOK_ETCD_CLIENT_KEY");
    if (!cert_path && !key_path) return {};
    if (!key_path)
        return invalid("CERTNOOK_ETCD_CLIENT_CERT", *cert_path,
                       "CERTNOOK_ETCD_CLIENT_KEY is not set");
    if (!cert_path)
        return invalid("CERTNOOK_ETCD_CLIENT_KEY", *key_path,
                       "CERTNOOK_ETCD_CLIENT_CERT is not set");
    auto cert_pem = read_pem_file("CERTNOOK_ETCD_CLIENT_CERT", *cert_path);
    if (!cert_pem) return std::unexpected(cert_pem.error());
    auto certs = net::parse_pem_certificates(*cert_pem, *cert_path);
    if (!certs) return invalid("CERTNOOK_ETCD_CLIENT_CERT", *cert_path, "no certificate in it");
    auto key_pem = read_pem_file("CERTNOOK_ETCD_CLIENT_KEY", *key_path);
    if (!key_pem) return std::unexpected(key_pem.error());
    // The BIO reads key_pem's bytes in place without copying them, so the string must stay
    // untouched until the key is parsed.
    crypto::BioPtr bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    crypto::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                            : nullptr);
    if (!key) {
        // OpenSSL keeps errors in a queue per thread; left there, this one could be taken for the
        // failure of a later, unrelated call.
        ERR_clear_error();
        return invalid("CERTNOOK_ETCD_CLIENT_KEY", *key_path,
                       "no unencrypted PEM private key in it");
    }
    // Only the first certificate in the file is compared, so the client's own must come before any
    // intermediates.
    if (X509_check_private_key(certs->front().get(), key.get()) != 1) {
        ERR_clear_error();
        return invalid("CERTNOOK_ETCD_CLIENT_KEY", *key_path,
                       "not the key of the certificate in " + *cert_path);
    }
    // Assigned only after every check has passed, so a failure leaves http without half an
    // identity.
    http.client_cert_pem = std::move(*cert_pem);
    http.client_key_pem = std::move(*key_pem);
    return {};
}

Status read_roots(net::HttpSettings& http) {
    auto files = config::env_or_file("CERTNOOK_ETCD_CA_CERTIFICATES");
    if (!files) return {};
    // Empty parts are skipped, so "a.pem;;b.pem" names two files. One file that cannot be read or
    // parsed fails the whole setting.
    for (const std::string& path : split(*files, ';')) {
        if (path.empty()) continue;
        auto pem = platform::read_file(path);
        if (!pem)
            return invalid("CERTNOOK_ETCD_CA_CERTIFICATES", *files,
                           "cannot read " + path + ": " + pem.error().message);
        auto certs = net::parse_pem_certificates(*pem, path);
        if (!certs)
            return invalid("CERTNOOK_ETCD_CA_CERTIFICATES", *files, certs.error().message);
        http.roots.insert(http.roots.end(), certs->begin(), certs->end());
    }
    // Reached with nothing loaded when the value holds only separators, such as ";".
    if (http.roots.empty())
        return invalid("CERTNOOK_ETCD_CA_CERTIFICATES", *files, "names no file");
    return {};
}

}  // namespace

Result<std::string> parse_endpoint(std::string_view url) {
    std::string_view rest;
    if (starts_with(url, "http://"))
        rest = url.substr(7);
    else if (starts_with(url, "https://"))
        rest = url.substr(8);
    else
        return fail("want an http:// or https:// URL");
    std::string_view scheme = url.substr(0, url.size() - rest.size());
    // One slash is dropped; a second one is refused as a path just below.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find_first_of("/?#@") != std::string_view::npos)
        return fail("want a URL without a path, query or user");
    std::string_view host = rest, port;
    if (starts_with(rest, "[")) {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return fail("an unclosed [ in the host");
        // "[::1]:2379" gives the host "::1" and the port "2379"; the brackets keep the address's
        // colons apart from the port's.
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') return fail("text after the host");
        if (!after.empty()) port = after.substr(1);
        for (char c : host)
            if (!(host_char(c) || c == ':')) return fail("not an IPv6 address in [ ]");
    } else {
        // Splits at the last colon, so an IPv6 address without brackets leaves a colon in the host
        // and is refused by the loop below.
        if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
        for (char c : host)
            if (!host_char(c)) return fail("a host name or address is letters, digits, . and -");
    }
    if (host.empty()) return fail("no host");
    // The size comparison catches a bare colon: "db:" leaves a host of 2 bytes out of 3 and an
    // empty port, which is refused.
    if (rest.size() != host.size() || !port.empty()) {
        long long n = 0;
        if (port.empty() || !parse_int64(port, n) || n < 1 || n > 65535 || port.front() == '+' ||
            port.front() == '-')
            return fail("the port is a number from 1 to 65535");
    }
    return std::string(scheme) + std::string(rest);
}

Result<StoreKind> store_kind_from_env() {
    auto value = config::env_or_file("CERTNOOK_STORE");
    // Without the setting the store is the folder; the match is exact, so "Etcd" is an error.
    if (!value || *value == "folder") return StoreKind::kFolder;
    if (*value == "etcd") return StoreKind::kEtcd;
    return invalid("CERTNOOK_STORE", *value, "want folder or etcd");
}

Result<EtcdSettings> etcd_settings_from_env() {
    EtcdSettings s;
    if (auto list = config::env_or_file("CERTNOOK_ETCD_ENDPOINTS")) {
        // The default endpoints are replaced as a whole, not added to.
        s.endpoints.clear();
        for (const std::string& url : split_list(*list, ',')) {
            auto endpoint = parse_endpoint(url);
            if (!endpoint)
                return invalid("CERTNOOK_ETCD_ENDPOINTS", *list,
                               url + ": " + endpoint.error().message);
            s.endpoints.push_back(std::move(*endpoint));
        }
        if (s.endpoints.empty())
            return invalid("CERTNOOK_ETCD_ENDPOINTS", *list, "names no URL");
    }
    if (auto prefix = config::env_or_file("CERTNOOK_ETCD_PREFIX")) {
        // As unsigned char, bytes from 0x80 up are not taken for negative numbers, so UTF-8
        // prefixes pass.
        for (unsigned char c : *prefix)
            if (c < 0x20 || c == 0x7f)
                return invalid("CERTNOOK_ETCD_PREFIX", *prefix, "no control characters");
        // The closing slash keeps neighbours apart: "app/" does not match keys under "apple/", as
        // "app" would.
        if (prefix->back() != '/' || prefix->size() > 256)
            return invalid("CERTNOOK_ETCD_PREFIX", *prefix,
                           "want a key prefix ending in /, at most 256 bytes");
        s.prefix = *prefix;
    }
    auto user = config::env_or_file("CERTNOOK_ETCD_USERNAME");
    auto password = config::env_or_file("CERTNOOK_ETCD_PASSWORD");
    if (user && !password)
        return invalid("CERTNOOK_ETCD_USERNAME", *user, "CERTNOOK_ETCD_PASSWORD is not set");
    // The mask stands in for the password, which would otherwise end up in the error text.
    if (password && !user)
        return invalid("CERTNOOK_ETCD_PASSWORD", "******", "CERTNOOK_ETCD_USERNAME is not set");
    if (user) {
        s.username = *user;
        s.password = *password;
    }
    // Accepts 2 to 3600 seconds, and passes the current value as the default.
    auto ttl = config::env_bounded_int("CERTNOOK_ETCD_LEASE_TTL", 2, 3600, s.lease_ttl_seconds,
                                       " of seconds");
    if (!ttl) return std::unexpected(ttl.error());
    s.lease_ttl_seconds = *ttl;
    if (auto r = read_roots(s.http); !r) return std::unexpected(r.error());
    if (auto r = read_client_identity(s.http); !r) return std::unexpected(r.error());
    return s;
}

}  // namespace certnook::etcd
