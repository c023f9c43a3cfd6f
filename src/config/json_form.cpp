/*
 * Turns configuration records into JSON text by driving a json::Writer in output order. to_json
 * and domains_to_json each create their own writer, share write_domains for the domain list and
 * return the text with take(). to_json writes secrets as they stand, so a caller that wants them
 * hidden passes it the result of masked.
 */
#include "config/json_form.h"

namespace certnook::config {

void write_domains(json::Writer& w, const std::optional<std::vector<Domain>>& domains) {
    // An absent list becomes null and a present but empty one becomes [], so the output keeps the
    // two apart.
    if (!domains) {
        w.null();
        return;
    }
    w.begin_array();
    for (const auto& d : *domains) {
        w.begin_object().member("Name", d.Name).member("Email", d.Email);
        w.key("Host").string_list(d.Host);
        // An empty Profile leaves its key out altogether, while an empty Name or Email is still
        // written.
        if (!d.Profile.empty()) w.member("Profile", d.Profile);
        w.end_object();
    }
    w.end_array();
}

std::string domains_to_json(const std::optional<std::vector<Domain>>& domains, int indent) {
    json::Writer w(indent);
    write_domains(w, domains);
    return w.take();
}

std::string to_json(const AppConfig& c, int indent) {
    json::Writer w(indent);
    w.begin_object().member("Use", c.Use).member("CertDir", c.CertDir);
    w.key("Provider").begin_object();
    w.key("Ali")
        .begin_object()
        .member("RegionID", c.Provider.Ali.RegionID)
        .member("APIKey", c.Provider.Ali.APIKey)
        .member("SecretKey", c.Provider.Ali.SecretKey)
        .end_object();
    w.key("Tencent")
        .begin_object()
        .member("SecretId", c.Provider.Tencent.SecretId)
        .member("SecretKey", c.Provider.Tencent.SecretKey)
        .end_object();
    w.key("CloudFlare").begin_object().member("Token", c.Provider.CloudFlare.Token).end_object();
    w.end_object();
    w.key("Domains");
    write_domains(w, c.Domains);
    w.key("Encrypt")
        .begin_object()
        .member("PriKey", c.Encrypt.PriKey)
        .member("PubKey", c.Encrypt.PubKey)
        .end_object();
    w.key("Api").begin_object().member("Clients", c.Api.Clients).end_object();
    w.end_object();
    return w.take();
}

AppConfig masked(const AppConfig& config) {
    // Only this copy is overwritten, so the caller's record keeps its real values. The mask is set
    // whatever a field held: an empty token also shows as ******.
    AppConfig copy = config;
    copy.Provider.Ali.SecretKey = kSecretMask;
    copy.Provider.Tencent.SecretKey = kSecretMask;
    copy.Provider.CloudFlare.Token = kSecretMask;
    copy.Encrypt.PriKey = kSecretMask;
    return copy;
}

}  // namespace certnook::config
