#include "acme/preflight.h"

#include "acme/idn2_api.h"
#include "acme/names.h"

namespace certnook::acme {

Status CheckBeforeOrder(const store::CertStore& store, const std::string& name,
                        const std::vector<std::string>& hosts, ChallengeDns& dns) {
    if (auto writable = store.CheckWritable(name); !writable) return writable;
    // A name that fails to convert is skipped; a missing libidn2 would fail them all.
    if (auto idn2 = idn2_api(); !idn2) return std::unexpected(idn2.error());
    bool any_name = false;
    for (const std::string& host : hosts) {
        // A certificate without one of the entry's names would be reported as issued while the
        // site it was for stays uncovered: the entry fails before anything is ordered.
        auto ascii = to_ascii(host);
        if (!ascii)
            return fail("entry " + name + " cannot be issued: " + ascii.error().message);
        any_name = true;
        auto fqdn = dns.ChallengeFqdn(*ascii);
        if (!fqdn) return std::unexpected(fqdn.error());
        if (auto ok = dns.CheckPublishable(*fqdn); !ok) return ok;
    }
    if (!any_name) return fail("no domains to obtain a certificate for");
    return {};
}

}  // namespace certnook::acme
