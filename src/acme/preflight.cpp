#include "acme/preflight.h"

#include "acme/names.h"
#include "platform/dir_probe.h"

namespace certnook::acme {

Status CheckBeforeOrder(const store::CertStore& store, const std::string& name,
                        const std::vector<std::string>& hosts, ChallengeDns& dns) {
    const std::string dir = store.entry_dir(name);
    if (auto writable = platform::probe_writable_dir(dir); !writable)
        return fail("certificate folder " + dir + " is not writable: " + writable.error().message);
    bool any_name = false;
    for (const std::string& host : hosts) {
        auto ascii = to_ascii(host);
        if (!ascii) continue;
        any_name = true;
        auto fqdn = dns.ChallengeFqdn(*ascii);
        if (!fqdn) return std::unexpected(fqdn.error());
        if (auto ok = dns.CheckPublishable(*fqdn); !ok) return ok;
    }
    if (!any_name) return fail("no domains to obtain a certificate for");
    return {};
}

}  // namespace certnook::acme
