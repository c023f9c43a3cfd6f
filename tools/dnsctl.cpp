// certnook-dnsctl: drives the DNS-01 pieces by hand and from black-box tests and benchmarks.
//   present FQDN VALUE | cleanup FQDN VALUE   publish / remove through the Alidns API
//   name HOST                                  the challenge name of a host (CNAMEs followed)
//   wait FQDN VALUE [FQDN VALUE ...]           wait for propagation (ALICLOUD_* time settings)
//   settings                                   the provider settings as read now
// Credentials come from ALICLOUD_ACCESS_KEY, ALICLOUD_SECRET_KEY and ALICLOUD_REGION_ID.
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/env_lookup.h"
#include "dns/alidns_provider.h"
#include "dns/challenge_name.h"
#include "dns/propagation_checker.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/io.h"
#include "platform/process.h"

using namespace certnook;

namespace {

int usage() {
    log::line(
        "usage: certnook-dnsctl present|cleanup FQDN VALUE | name HOST | "
        "wait FQDN VALUE... | settings");
    return 2;
}

int done(const Status& s) {
    if (!s) {
        log::line(s.error().message);
        return 1;
    }
    return 0;
}

Result<dns::AlidnsProvider> provider() {
    config::AliProvider ali;
    ali.APIKey = config::env_or_file("ALICLOUD_ACCESS_KEY").value_or("");
    ali.SecretKey = config::env_or_file("ALICLOUD_SECRET_KEY").value_or("");
    ali.RegionID = config::env_or_file("ALICLOUD_REGION_ID").value_or("");
    return dns::AlidnsProvider::Create(ali);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = platform::command_arguments(argc, argv);
    if (args.empty()) return usage();
    const std::string& cmd = args[0];
    if ((cmd == "present" || cmd == "cleanup") && args.size() == 3) {
        auto p = provider();
        if (!p) return done(std::unexpected(p.error()));
        return done(cmd == "present" ? p->Present({args[1], args[2]})
                                     : p->CleanUp({args[1], args[2]}));
    }
    if (cmd == "name" && args.size() == 2) {
        auto name = dns::challenge_fqdn(args[1]);
        if (!name) return done(std::unexpected(name.error()));
        platform::write_stdout(*name + "\n");
        return 0;
    }
    if (cmd == "wait" && args.size() >= 3 && args.size() % 2 == 1) {
        std::vector<dns::TxtRecord> records;
        for (size_t i = 1; i + 1 < args.size(); i += 2) records.push_back({args[i], args[i + 1]});
        auto s = dns::LoadProviderSettings();
        return done(dns::WaitForAll(records, s.propagation_timeout, s.polling_interval));
    }
    if (cmd == "settings" && args.size() == 1) {
        auto p = provider();
        if (!p) return done(std::unexpected(p.error()));
        const auto& s = p->settings();
        platform::write_stdout(strprintf(
            "{\"ttl\":%d,\"propagation_timeout\":%lld,\"polling_interval\":%lld,"
            "\"http_timeout\":%lld,\"region\":%s,\"endpoint\":%s}\n",
            s.ttl, static_cast<long long>(s.propagation_timeout.count()),
            static_cast<long long>(s.polling_interval.count()),
            static_cast<long long>(s.http_timeout.count()), json::quote(p->region()).c_str(),
            json::quote(p->client().endpoint()).c_str()));
        return 0;
    }
    return usage();
}
