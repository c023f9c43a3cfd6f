/*
 * Builds a sample record around a new RSA key pair. The keys come first, so a failure returns
 * before anything is filled in.
 */
#include "config/defaults.h"

#include "crypto/rsa_keys.h"

namespace certnook::config {

Result<AppConfig> defaultConf() {
    auto keys = crypto::GenRSA();
    if (!keys) return std::unexpected(keys.error());
    AppConfig c;
    c.Use = "Ali";
    c.CertDir = "cert";
    c.Provider.Ali = {"cn-hangzhou", "api_key", "secret_key"};
    c.Provider.Tencent = {"secret_id", "secret_key"};
    c.Provider.CloudFlare = {"token"};
    const std::string domain = kExampleDomain;
    // Both the dialogue and ParseInitOptions replace this sample entry and `Use` before they
    // return a finished record.
    c.Domains = std::vector<Domain>{
        Domain{domain, "admin@" + domain, std::vector<std::string>{"www." + domain}}};
    c.Encrypt = {std::move(keys->private_key), std::move(keys->public_key)};
    return c;
}

}  // namespace certnook::config
