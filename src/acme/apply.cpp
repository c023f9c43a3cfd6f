#include "acme/apply.h"

#include "acme/client.h"
#include "acme/obtain.h"
#include "acme/provider_challenge_dns.h"
#include "dns/provider_choice.h"
#include "log/log.h"
#include "net/trust_roots.h"

namespace certnook::acme {

Status Apply(const config::AppConfig& config, store::CertStore& store,
             const config::Domain& domain, AccountCache* accounts) {
    auto key = AccountKey::Generate();
    if (!key) return std::unexpected(key.error());

    auto settings = net::http_settings_from_env();
    if (!settings) return std::unexpected(settings.error());
    auto http = HttpClient::Create(std::move(*settings));
    if (!http) return std::unexpected(http.error());
    const std::string directory = directory_url_from_env();
    auto client = AcmeClient::Create(directory, std::move(*http), std::move(*key));
    if (!client) return std::unexpected(client.error());

    // `use` picks the provider; missing credentials fail here, before any account exists.
    log::infof("[%s] DNS provider: %s", domain.Name.c_str(),
               dns::provider_title(dns::provider_kind(config.Use)));
    auto provider = dns::MakeProvider(config);
    if (!provider) return std::unexpected(provider.error());
    ProviderChallengeDns challenge_dns(std::move(*provider));

    auto signed_in = accounts ? accounts->SignIn(**client, directory, domain.Email)
                              : (*client)->Register(domain.Email);
    if (!signed_in) return signed_in;

    auto cert = ObtainCertificate(**client, challenge_dns,
                                  domain.Host.value_or(std::vector<std::string>{}));
    if (!cert) return std::unexpected(cert.error());

    store::IssuedCert issued{std::move(cert->domain),          std::move(cert->cert_url),
                             std::move(cert->cert_stable_url), std::move(cert->private_key_pem),
                             std::move(cert->chain_pem),       std::move(cert->issuer_pem)};
    return store.Save(domain.Name, issued);
}

}  // namespace certnook::acme
