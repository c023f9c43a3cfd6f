#include "acme/apply.h"

#include "acme/client.h"
#include "acme/issued_summary.h"
#include "acme/obtain.h"
#include "acme/preflight.h"
#include "acme/provider_challenge_dns.h"
#include "dns/provider_choice.h"
#include "log/log.h"
#include "net/trust_roots.h"

namespace certnook::acme {

Status Apply(const config::AppConfig& config, store::CertStore& store,
             const config::Domain& domain, AccountCache* accounts, bool dry_run) {
    // `use` picks the provider; missing credentials, a host in no zone or an unwritable store
    // fail here, before any account or order exists.
    log::infof("[%s] DNS provider: %s", domain.Name.c_str(),
               dns::provider_title(dns::provider_kind(config.Use)));
    auto provider = dns::MakeProvider(config);
    if (!provider) return std::unexpected(provider.error());
    ProviderChallengeDns challenge_dns(std::move(*provider));
    const auto hosts = domain.Host.value_or(std::vector<std::string>{});
    if (auto ready = CheckBeforeOrder(store, domain.Name, hosts, challenge_dns); !ready)
        return ready;

    auto key = AccountKey::Generate();
    if (!key) return std::unexpected(key.error());

    auto settings = net::http_settings_from_env();
    if (!settings) return std::unexpected(settings.error());
    auto http = HttpClient::Create(std::move(*settings));
    if (!http) return std::unexpected(http.error());
    const std::string directory = directory_url_from_env();
    auto client = AcmeClient::Create(directory, std::move(*http), std::move(*key));
    if (!client) return std::unexpected(client.error());

    auto signed_in = accounts ? accounts->SignIn(**client, directory, domain.Email)
                              : (*client)->Register(domain.Email);
    if (!signed_in) return signed_in;

    auto cert = ObtainCertificate(**client, challenge_dns, hosts);
    if (!cert) return std::unexpected(cert.error());
    if (dry_run) {
        log::linef("Dry run: a certificate for %s was issued and is thrown away; the store is "
                   "unchanged",
                   domain.Name.c_str());
        return {};
    }

    if (auto saved = store.Save(domain.Name, *cert); !saved) return saved;
    log::line(IssuedSummary(store, domain));
    return {};
}

}  // namespace certnook::acme
