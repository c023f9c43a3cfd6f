/*
 * Builds the HTTP settings from environment lookups: http_settings_from_env reads each listed file
 * and collects the certificates parse_pem_certificates finds in it. The first file that fails ends
 * the whole call with an error.
 */
#include "net/trust_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/strings.h"
#include "config/env_lookup.h"
#include "platform/fs.h"
#include "x509/pem_block.h"

namespace certnook::net {

Result<std::vector<std::shared_ptr<X509>>> parse_pem_certificates(const std::string& pem,
                                                                  const std::string& source) {
    std::vector<std::shared_ptr<X509>> certs;
    for (const auto& block : x509::pem_blocks(pem)) {
        if (block.type != "CERTIFICATE" && block.type != "X509 CERTIFICATE") continue;
        // d2i_X509 moves the pointer it is given, so it gets a copy.
        const auto* der = reinterpret_cast<const unsigned char*>(block.bytes.data());
        X509* cert = d2i_X509(nullptr, &der, static_cast<long>(block.bytes.size()));
        if (!cert) {
            // OpenSSL's error queue belongs to the thread; an entry left there could be taken for
            // the failure of a later call.
            ERR_clear_error();
            continue;  // as unreadable as a malformed block: passed over
        }
        certs.emplace_back(cert, X509_free);
    }
    if (certs.empty()) return fail(strprintf("no certificate found in %s", source.c_str()));
    return certs;
}

Result<HttpSettings> http_settings_from_env() {
    HttpSettings settings;
    if (auto name = config::env_or_file("CERTNOOK_CA_SERVER_NAME")) settings.server_name = *name;

    auto files = config::env_or_file("CERTNOOK_CA_CERTIFICATES");
    if (!files) return settings;
    for (const std::string& path : split(*files, ';')) {
        // Empty entries are skipped, so "a.pem;;b.pem" names two files.
        if (path.empty()) continue;
        auto pem = platform::read_file(path);
        if (!pem)
            return fail(strprintf("cannot read the CA certificates file %s: %s", path.c_str(),
                                  pem.error().message.c_str()));
        auto certs = parse_pem_certificates(*pem, path);
        if (!certs) return std::unexpected(certs.error());
        settings.roots.insert(settings.roots.end(), certs->begin(), certs->end());
    }
    // Has to be an error, because empty roots mean the system's alone: a value of ";" would
    // otherwise silently drop the restriction that was asked for.
    if (settings.roots.empty()) return fail("CERTNOOK_CA_CERTIFICATES names no file");
    settings.roots_add_to_system = config::env_bool("CERTNOOK_CA_SYSTEM_CERT_POOL");
    return settings;
}

}  // namespace certnook::net
