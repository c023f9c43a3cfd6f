#pragma once
// An RFC 8555 client bound to one account key and one HTTP client: directory, nonces (the
// Replay-Nonce of every answer is reused; badNonce is retried), signed requests, account,
// order, authorizations, challenges, finalisation and download.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "acme/jws.h"
#include "acme/order_request.h"
#include "acme/resources.h"
#include "base/result.h"
#include "net/http_client.h"

namespace certnook::acme {

using net::HttpClient;
using net::HttpResponse;

// Let's Encrypt's production ACME v2 directory; CERTNOOK_ACME_DIRECTORY replaces it.
inline constexpr const char* kProductionDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";
std::string directory_url_from_env();

// Let's Encrypt's staging directory (certificates from an untrusted root, far wider rate
// limits); CERTNOOK_ACME_STAGING_DIRECTORY replaces it.
inline constexpr const char* kStagingDirectory =
    "https://acme-staging-v02.api.letsencrypt.org/directory";
std::string staging_directory_url_from_env();

// GET of the directory at `url`, parsed.
Result<Directory> fetch_directory(HttpClient& http, const std::string& url);

// How many times one request is signed again after a badNonce answer.
inline constexpr int kBadNonceRetries = 20;

class AcmeClient {
  public:
    // Fetches the directory.
    static Result<std::unique_ptr<AcmeClient>> Create(const std::string& directory_url,
                                                      std::unique_ptr<HttpClient> http,
                                                      AccountKey key);

    // New account with the terms of service agreed; contact "mailto:" + email unless empty.
    Status Register(const std::string& email);
    const std::string& account_url() const { return kid_; }
    // Acts for an account registered earlier from now on: its key and its URL.
    void UseAccount(AccountKey key, std::string url);
    // The account's status ("valid", "deactivated", "revoked"), fetched with POST-as-GET.
    Result<std::string> AccountStatus();
    const AccountKey& key() const { return key_; }
    const Directory& directory() const { return dir_; }

    Result<Order> NewOrder(const std::vector<std::string>& names, const OrderOptions& options = {});
    Result<Order> GetOrder(const std::string& url);
    Result<Authorization> GetAuthorization(const std::string& url);
    // Tells the server the challenge is ready to be validated.
    Status RespondChallenge(const std::string& url);
    Result<Order> Finalize(const Order& order, const std::string& csr_der);
    // The PEM chain at the certificate URL.
    Result<std::string> DownloadCertificate(const std::string& url);

    // Revokes the DER certificate (RFC 8555 section 7.6), signed by the account; `reason` is an
    // RFC 5280 reason code, 0 (unspecified) sent as no reason at all.
    Status RevokeCertificate(const std::string& der, int reason);

    // The server's Retry-After of the last answer, or `fallback` when it gave none.
    std::chrono::milliseconds retry_after(std::chrono::milliseconds fallback) const;

  private:
    AcmeClient(std::unique_ptr<HttpClient> http, AccountKey key, Directory dir);
    // A signed POST (payload empty: POST-as-GET); answers of 400 and above become errors.
    Result<HttpResponse> post(const std::string& url, const std::string& payload,
                              const std::string& accept = "");
    Result<std::string> take_nonce();

    std::unique_ptr<HttpClient> http_;
    AccountKey key_;
    Directory dir_;
    std::string kid_;
    std::string nonce_;
    std::string last_retry_after_;
};

}  // namespace certnook::acme
