#include "acme/apply.h"

#include "acme/cert_id.h"
#include "acme/client.h"
#include "acme/issued_summary.h"
#include "acme/kept_challenge_dns.h"
#include "acme/obtain.h"
#include "acme/preflight.h"
#include "acme/profile.h"
#include "acme/provider_challenge_dns.h"
#include "dns/provider_choice.h"
#include "log/log.h"
#include "net/trust_roots.h"

namespace certnook::acme {
namespace {

// The CertID of the entry's stored certificate when the CA takes renewal information: the
// order then says which certificate it renews. No stored certificate, or one without an
// identifier, orders without it.
std::string replaced_cert_id(const store::CertStore& store, const std::string& name,
                             const Directory& directory) {
    if (!directory.renewal_info) return "";
    auto files = store.Read(name);
    if (!files) return "";
    auto id = ari_cert_id(files->fullchain);
    if (!id) {
        log::infof("[%s] the order does not name the certificate it replaces: %s", name.c_str(),
                   id.error().message.c_str());
        return "";
    }
    return *id;
}

}  // namespace

Status Apply(const config::AppConfig& config, store::CertStore& store,
             const config::Domain& domain, AccountCache* accounts, bool dry_run) {
    return Apply(config, store, domain, accounts, dry_run, nullptr);
}

Status Apply(const config::AppConfig& config, store::CertStore& store,
             const config::Domain& domain, AccountCache* accounts, bool dry_run,
             const std::function<void()>& ordering) {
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
    OrderOptions order{order_profile(domain), ""};
    if (auto offered = check_profile((*client)->directory(), domain.Name, order.profile); !offered)
        return offered;
    // A dry run orders from another directory than the one the stored certificate came from.
    if (!dry_run) order.replaces = replaced_cert_id(store, domain.Name, (*client)->directory());

    auto signed_in = accounts ? accounts->SignIn(**client, directory, domain.Email)
                              : (*client)->Register(domain.Email);
    if (!signed_in) return signed_in;

    // A dry run leaves the store alone, so it notes no records there.
    KeptChallengeDns kept_dns(challenge_dns, store, domain.Name);
    if (!dry_run) {
        if (auto removed = kept_dns.RemoveLeftBehind(); !removed)
            log::linef("[WARNING] [%s] %s", domain.Name.c_str(), removed.error().message.c_str());
    }
    ChallengeDns& dns = dry_run ? static_cast<ChallengeDns&>(challenge_dns) : kept_dns;
    if (ordering) ordering();
    auto cert = ObtainCertificate(**client, dns, hosts, order);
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
