// certnook-acme-issue: runs one issuance against a test CA whose DNS is pebble-challtestsrv,
// publishing the DNS-01 records straight into challtestsrv's management API. For the protocol
// tests and the issuance benchmark; certnook itself publishes through Alibaba Cloud DNS.
//
//   certnook-acme-issue CHALLTESTSRV_URL OUT_DIR [--email ADDR] [--wait SECONDS] HOST...
// --wait: wait that long once for all records, as a propagation check that finds them at its
// first look does.
// The directory and trusted roots come from CERTNOOK_ACME_DIRECTORY / CERTNOOK_CA_*.
// Writes OUT_DIR/fullchain.pem, OUT_DIR/privkey.pem and OUT_DIR/issuer.pem.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "acme/client.h"
#include "acme/obtain.h"
#include "base/strings.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/http_client.h"
#include "net/trust_roots.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "store/entry_files.h"

using namespace certnook;

namespace {

class ChalltestsrvDns : public acme::ChallengeDns {
  public:
    ChalltestsrvDns(std::string base, std::chrono::seconds wait)
        : base_(std::move(base)), wait_(wait) {}

    Result<std::string> ChallengeFqdn(const std::string& host) override {
        std::string name = starts_with(host, "*.") ? host.substr(2) : host;
        return "_acme-challenge." + name + ".";
    }
    Status Present(const dns::TxtRecord& r) override {
        json::Writer w;
        w.begin_object().member("host", r.fqdn).member("value", r.value).end_object();
        return post("/set-txt", w.str());
    }
    Status CleanUp(const dns::TxtRecord& r) override {
        json::Writer w;
        w.begin_object().member("host", r.fqdn).end_object();
        return post("/clear-txt", w.str());
    }
    Status WaitForAll(const std::vector<dns::TxtRecord>&) override {
        std::this_thread::sleep_for(wait_);
        return {};
    }

  private:
    Status post(const std::string& path, const std::string& body) {
        auto http = net::HttpClient::Create({});
        if (!http) return std::unexpected(http.error());
        auto r = (*http)->Post(base_ + path, body, "application/json");
        if (!r) return std::unexpected(r.error());
        if (r->status != 200)
            return fail(strprintf("challtestsrv %s: %ld", path.c_str(), r->status));
        return {};
    }
    std::string base_;
    std::chrono::seconds wait_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = platform::command_arguments(argc, argv);
    if (args.size() < 3)
        log::fatal(
            "usage: certnook-acme-issue CHALLTESTSRV_URL OUT_DIR [--email ADDR] [--wait SECONDS] "
            "HOST...");
    std::string email;
    long long wait = 0;
    std::vector<std::string> hosts;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--email" && i + 1 < args.size()) {
            email = args[++i];
        } else if (args[i] == "--wait" && i + 1 < args.size()) {
            if (!parse_int64(args[++i], wait) || wait < 0) log::fatal("--wait takes seconds");
        } else {
            hosts.push_back(args[i]);
        }
    }
    auto key = acme::AccountKey::Generate();
    if (!key) log::fatal(key.error().message);
    auto settings = net::http_settings_from_env();
    if (!settings) log::fatal(settings.error().message);
    auto http = net::HttpClient::Create(std::move(*settings));
    if (!http) log::fatal(http.error().message);
    auto client =
        acme::AcmeClient::Create(acme::directory_url_from_env(), std::move(*http), std::move(*key));
    if (!client) log::fatal(client.error().message);
    if (auto s = (*client)->Register(email); !s) log::fatal(s.error().message);
    ChalltestsrvDns dns(args[0], std::chrono::seconds(wait));
    auto cert = acme::ObtainCertificate(**client, dns, hosts);
    if (!cert) log::fatal(cert.error().message);
    const std::string& dir = args[1];
    if (auto s = platform::write_file(dir + "/" + store::kChainFile, cert->chain_pem, 0644); !s)
        log::fatal(s.error().message);
    if (auto s = platform::write_file(dir + "/" + store::kKeyFile, cert->private_key_pem, 0600); !s)
        log::fatal(s.error().message);
    if (auto s = platform::write_file(dir + "/issuer.pem", cert->issuer_pem, 0644); !s)
        log::fatal(s.error().message);
    log::linef("domain=%s url=%s", cert->domain.c_str(), cert->cert_url.c_str());
    return 0;
}
