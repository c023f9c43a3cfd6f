#include "fetch/api_client.h"

#include <nlohmann/json.hpp>

#include "crypto/aes_cfb.h"
#include "crypto/encoding.h"
#include "crypto/rsa_keys.h"
#include "crypto/token_wrap.h"
#include "dns/alidns_signer.h"

namespace certnook::fetch {
namespace {

// A refresh answers only after the whole issuance, so headers may take minutes.
constexpr std::chrono::seconds kRequestLimit{900};

}  // namespace

Result<ApiClient> ApiClient::Create(const std::string& server, const std::string& public_key_text) {
    ApiClient client;
    client.server_ = server;
    if (!public_key_text.empty()) {
        auto key = crypto::parse_rsa_public_base64(public_key_text);
        if (!key)
            return fail("unusable public key (expected the text `certnook pubkey` prints): " +
                        key.error().message);
        client.public_key_ = std::move(*key);
    }
    net::HttpSettings settings;
    settings.request_timeout = kRequestLimit;
    settings.response_header = kRequestLimit;
    settings.user_agent = "certnook-fetch/1.0";
    auto http = net::HttpClient::Create(std::move(settings));
    if (!http) return std::unexpected(http.error());
    client.http_ = std::move(*http);
    return client;
}

Result<std::string> ApiClient::call(const std::string& path_and_query, const std::string& aes_key) {
    auto response = http_->Get(server_ + path_and_query);
    if (!response) return fail("cannot reach " + server_ + ": " + response.error().message);
    if (response->status != 200)
        return fail("HTTP " + std::to_string(response->status) + " from " + server_ +
                    ": is this a certnook service?");
    auto envelope = nlohmann::json::parse(response->body, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object() || !envelope.contains("code"))
        return fail("the answer from " + server_ + " is not certnook's JSON envelope");
    if (envelope["code"] != 200) {
        std::string msg = envelope.value("msg", std::string("no message"));
        return fail("the service refused: " + msg);
    }
    if (aes_key.empty()) return std::string();
    auto data = envelope.find("data");
    auto raw = data != envelope.end() && data->is_string()
                   ? crypto::base64_decode(data->get<std::string>())
                   : std::nullopt;
    if (!raw) return fail("the answer carries no readable data");
    auto plain = crypto::DecryptAES(aes_key, *raw);
    // A token the service could not unwrap still gets an answer, encrypted under a key we
    // cannot know: it decrypts to noise.
    if (!plain || nlohmann::json::parse(*plain, nullptr, false).is_discarded())
        return fail(kKeyHint);
    return *plain;
}

Result<std::string> ApiClient::call_with_token(const std::string& path, const std::string& query) {
    if (!public_key_)
        return fail("the public key is needed: --pubkey, --pubkey-file or CERTNOOK_PUBKEY");
    auto token = crypto::MakeToken(public_key_.get());
    if (!token) return std::unexpected(token.error());
    return call(path + "?" + query + (query.empty() ? "" : "&") + "token=" + token->hex,
                token->aes_key);
}

Result<EntryFiles> ApiClient::FetchEntry(const std::string& name) {
    auto payload = call_with_token("/api/v1/cert", "name=" + dns::percent_encode(name));
    if (!payload) return std::unexpected(payload.error());
    auto json = nlohmann::json::parse(*payload, nullptr, false);
    auto text = [&json](const char* member) -> std::optional<std::string> {
        if (!json.is_object() || !json.contains(member) || !json[member].is_string())
            return std::nullopt;
        return json[member].get<std::string>();
    };
    auto fullchain = text("fullchain"), key = text("key"), info = text("info");
    if (!fullchain || !key || !info) return fail("the entry's answer lacks fullchain, key or info");
    return EntryFiles{*fullchain, *key, *info};
}

Result<std::string> ApiClient::ListEntries() {
    return call_with_token("/api/v1/domain/list", "");
}

Status ApiClient::Refresh(const std::string& name) {
    auto answer = call("/api/v1/refresh?name=" + dns::percent_encode(name), "");
    if (!answer) return std::unexpected(answer.error());
    return {};
}

}  // namespace certnook::fetch
