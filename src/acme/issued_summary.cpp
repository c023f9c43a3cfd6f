/*
 * Reads a stored entry back and words one line about its certificate. Expiry comes from the stored
 * info and the host count from the certificate itself, so one can be missing without the other.
 */
#include "acme/issued_summary.h"

#include "base/strings.h"
#include "store/cert_info.h"
#include "x509/cert_time.h"
#include "x509/fields.h"
#include "x509/pem_block.h"

namespace certnook::acme {

std::string IssuedSummary(const store::CertStore& store, const config::Domain& domain) {
    std::string until = "unknown";
    // The names the certificate holds, not the entry's list: a count that disagrees with the
    // configuration must show.
    size_t hosts = 0;
    // Nothing here is reported as an error: an entry that cannot be read gives "valid until
    // unknown (0 hosts)".
    if (auto files = store.Read(domain.Name)) {
        store::CertInfo info;
        if (store::decode_cert_info(files->info, info))
            until = x509::rfc3339_utc(x509::Instant{info.Info.NotAfter, 0});
        if (auto leaf = x509::first_pem_block(files->fullchain)) {
            if (auto fields = x509::parse_certificate(leaf->bytes); fields && fields->DNSNames)
                hosts = fields->DNSNames->size();
        }
    }
    return strprintf("certificate for %s saved to %s, valid until %s (%zu host%s)",
                     domain.Name.c_str(), store.entry_dir(domain.Name).c_str(), until.c_str(),
                     hosts, hosts == 1 ? "" : "s");
}

}  // namespace certnook::acme
