#pragma once
// The configuration record. Field order is the order of the YAML file and of the JSON forms.
#include <optional>
#include <string>
#include <vector>

namespace certnook::config {

struct AliProvider {
    std::string RegionID;
    std::string APIKey;
    std::string SecretKey;  // secret
};

struct TencentProvider {
    std::string SecretId;
    std::string SecretKey;  // secret
};

struct CloudFlareProvider {
    std::string Token;  // secret
};

struct AppProvider {
    AliProvider Ali;
    TencentProvider Tencent;
    CloudFlareProvider CloudFlare;
};

// A list absent from the file (nullopt) is written as null, an empty one as [].
using TextList = std::optional<std::vector<std::string>>;

struct Domain {
    std::string Name;
    std::string Email;
    TextList Host;
    // The ACME profile its orders ask for; empty: CERTNOOK_ACME_PROFILE, else the CA's default.
    // Written to the file only when set.
    std::string Profile{};
};

struct Encrypt {
    std::string PriKey;  // secret: base64 of PKCS#1 RSAPrivateKey DER
    std::string PubKey;  // base64 of PKCS#1 RSAPublicKey DER
};

// The `api:` section. Written to the file only when something in it is set.
struct ApiSection {
    // `clients:` "optional" or "required" (how the API treats unsigned requests); empty: not
    // set, CERTNOOK_API_CLIENTS or the default decides.
    std::string Clients;
};

inline constexpr const char* kClientsOptional = "optional";
inline constexpr const char* kClientsRequired = "required";

struct AppConfig {
    std::string Use;
    std::string CertDir;
    config::AppProvider Provider;
    std::optional<std::vector<Domain>> Domains;
    config::Encrypt Encrypt;
    ApiSection Api{};

    // The first entry, in file order, whose Name equals `name` byte for byte.
    std::optional<Domain> FindDomain(const std::string& name) const;
};

}  // namespace certnook::config
