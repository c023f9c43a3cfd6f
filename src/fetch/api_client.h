#pragma once
// A client of certnook's HTTP API: makes a fresh token per request, checks the envelope and
// decrypts the payload. Errors are worded for the person running certnook-fetch.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/ossl.h"
#include "fetch/request_signer.h"
#include "fetch/server_choice.h"
#include "net/http_client.h"
#include "store/entry_files.h"

namespace certnook::fetch {

// The three texts of one store entry, as the cert route hands them out.
using store::EntryFiles;

class ApiClient {
  public:
    // `servers`: the instances of one service, see ServerChoice (`notice` hears it pass one
    // by). `public_key_text` may be empty for a client that only asks for refreshes. With a
    // `signer` every request is signed as its client.
    static Result<ApiClient> Create(std::vector<std::string> servers,
                                    const std::string& public_key_text,
                                    std::function<void(const std::string&)> notice,
                                    std::optional<RequestSigner> signer = std::nullopt);

    Result<EntryFiles> FetchEntry(const std::string& name);
    // The configured entries, as the decrypted JSON text.
    Result<std::string> ListEntries();
    // Waits for the issuance (minutes, with DNS propagation). Carries a token when the public
    // key is known, for a service that wants one.
    Status Refresh(const std::string& name);

  private:
    // The envelope's decrypted "data" (empty when `aes_key` is empty: no payload expected).
    // `action` words a refusal of the client ("fetch www").
    Result<std::string> call(const std::string& path_and_query, const std::string& aes_key,
                             const std::string& action);
    // With a fresh token; `payload` false when the answer carries no data to decrypt.
    Result<std::string> call_with_token(const std::string& path, const std::string& query,
                                        const std::string& action, bool payload = true);

    std::shared_ptr<ServerChoice> servers_;
    crypto::PkeyPtr public_key_;
    std::shared_ptr<const RequestSigner> signer_;
    std::shared_ptr<net::HttpClient> http_;
};

}  // namespace certnook::fetch
