#include "fetch/api_client.h"

#include "crypto/rsa_keys.h"
#include "crypto/token_wrap.h"
#include "dns/alidns_signer.h"
#include "fetch/api_answer.h"

namespace certnook::fetch {
namespace {

// A refresh answers only after the whole issuance, so headers may take minutes.
constexpr std::chrono::seconds kRequestLimit{900};

}  // namespace

Result<ApiClient> ApiClient::Create(std::vector<std::string> servers,
                                    const std::string& public_key_text,
                                    std::function<void(const std::string&)> notice,
                                    std::optional<RequestSigner> signer) {
    ApiClient client;
    if (signer) client.signer_ = std::make_shared<const RequestSigner>(std::move(*signer));
    client.servers_ = std::make_shared<ServerChoice>(std::move(servers), std::move(notice));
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

Result<std::string> ApiClient::call(const std::string& path_and_query, const std::string& aes_key,
                                     const std::string& action) {
    // The token, when there is one, stays the same on the next instance: all of them unwrap
    // it with the same key, and it opens nothing but the answer to this request. A signature
    // is made for each instance: it covers that instance's path, with a nonce of its own.
    ServerChoice::HeadersFor headers;
    if (signer_) {
        headers = [signer = signer_](const std::string& url) {
            const auto now =
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            return signer->Headers("GET", url, now);
        };
    }
    auto answer = servers_->Get(*http_, path_and_query, headers);
    if (!answer) return std::unexpected(answer.error());
    const AskedFor asked{signer_ ? signer_->client() : std::string(), action};
    return read_api_answer(answer->server, answer->response.status, answer->response.body, aes_key,
                           asked);
}

Result<std::string> ApiClient::call_with_token(const std::string& path, const std::string& query,
                                               const std::string& action, bool payload) {
    if (!public_key_)
        return fail("the public key is needed: --pubkey, --pubkey-file or CERTNOOK_PUBKEY");
    auto token = crypto::MakeToken(public_key_.get());
    if (!token) return std::unexpected(token.error());
    return call(path + "?" + query + (query.empty() ? "" : "&") + "token=" + token->hex,
                payload ? token->aes_key : std::string(), action);
}

Result<EntryFiles> ApiClient::FetchEntry(const std::string& name) {
    auto payload =
        call_with_token("/api/v1/cert", "name=" + dns::percent_encode(name), "fetch " + name);
    if (!payload) return std::unexpected(payload.error());
    return read_entry_payload(*payload);
}

Result<std::string> ApiClient::ListEntries() {
    return call_with_token("/api/v1/domain/list", "", "list the entries");
}

Status ApiClient::Refresh(const std::string& name) {
    const std::string query = "name=" + dns::percent_encode(name);
    // The answer is the envelope alone: the token's key decrypts nothing.
    auto answer = public_key_
                      ? call_with_token("/api/v1/refresh", query, "refresh " + name, false)
                      : call("/api/v1/refresh?" + query, "", "refresh " + name);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

}  // namespace certnook::fetch
