/*
 * Runs ACME operations as signed POSTs to the URLs of the server's directory. Each operation
 * builds a JSON payload, or an empty one to read a resource, and hands it to post(), which takes a
 * nonce, signs, sends and turns answers of 400 and above into errors. The account URL, the next
 * nonce and the last Retry-After are kept between calls. Register or UseAccount must set the
 * account before calls that act for it.
 */
#include "acme/client.h"

#include "acme/answer_error.h"
#include "base/strings.h"
#include "config/env_lookup.h"
#include "crypto/encoding.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/retry_after.h"

namespace certnook::acme {
namespace {

constexpr const char* kJoseJson = "application/jose+json";
constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";

}  // namespace

std::string directory_url_from_env() {
    auto url = config::env_or_file("CERTNOOK_ACME_DIRECTORY");
    return url ? *url : kProductionDirectory;
}

std::string staging_directory_url_from_env() {
    auto url = config::env_or_file("CERTNOOK_ACME_STAGING_DIRECTORY");
    return url ? *url : kStagingDirectory;
}

AcmeClient::AcmeClient(std::unique_ptr<HttpClient> http, AccountKey key, Directory dir)
    : http_(std::move(http)), key_(std::move(key)), dir_(std::move(dir)) {}

Result<Directory> fetch_directory(HttpClient& http, const std::string& url) {
    auto r = http.Get(url);
    if (!r)
        return fail(strprintf("get directory at '%s': %s", url.c_str(), r.error().message.c_str()));
    if (r->status >= 400) return std::unexpected(answer_error("GET", url, *r));
    return parse_directory(r->body);
}

Result<std::unique_ptr<AcmeClient>> AcmeClient::Create(const std::string& directory_url,
                                                       std::unique_ptr<HttpClient> http,
                                                       AccountKey key) {
    // The fetch borrows *http, so it has to come before http is moved into the new client.
    auto dir = fetch_directory(*http, directory_url);
    if (!dir) return std::unexpected(dir.error());
    return std::unique_ptr<AcmeClient>(
        new AcmeClient(std::move(http), std::move(key), std::move(*dir)));
}

// Hands out the stored nonce and clears it in the same step, because a nonce is good for one
// request only. The HEAD request is made only when none is stored, as before a client's first
// POST.
Result<std::string> AcmeClient::take_nonce() {
    if (!nonce_.empty()) return std::exchange(nonce_, "");
    auto r = http_->Head(dir_.new_nonce);
    if (!r) return fail(strprintf("acme: cannot get a nonce: %s", r.error().message.c_str()));
    std::string nonce = r->header("replay-nonce");
    if (nonce.empty())
        return fail(strprintf("acme: no Replay-Nonce in the answer of %s", dir_.new_nonce.c_str()));
    return nonce;
}

Result<HttpResponse> AcmeClient::post(const std::string& url, const std::string& payload,
                                      const std::string& accept) {
    // Attempts count from 0, so with kBadNonceRetries at 20 a request is sent at most 21 times.
    // The nonce is inside the signed header, so each pass signs a new body instead of resending
    // the old one.
    for (int attempt = 0;; ++attempt) {
        auto nonce = take_nonce();
        if (!nonce) return std::unexpected(nonce.error());
        auto body = sign_request(key_, kid_, *nonce, url, payload);
        if (!body) return std::unexpected(body.error());
        auto r = http_->Post(url, *body, kJoseJson, accept);
        if (!r) return std::unexpected(r.error());
        // Every answer carries the next nonce, error answers included.
        nonce_ = r->header("replay-nonce");
        // Overwritten even when the header is absent, so retry_after() cannot report a delay left
        // by an earlier answer.
        last_retry_after_ = r->header("retry-after");
        if (r->status < 400) return r;
        auto problem = parse_problem(r->body);
        // The refusing answer has already refilled nonce_ if it carried one, so the next pass
        // needs no HEAD. A body that does not parse as a problem ends the loop like any other
        // error.
        if (problem && problem->type == kBadNonce && attempt < kBadNonceRetries) continue;
        return std::unexpected(answer_error("POST", url, *r));
    }
}

Status AcmeClient::RevokeCertificate(const std::string& der, int reason) {
    if (dir_.revoke_cert.empty()) return fail("acme: the CA's directory offers no revokeCert");
    json::Writer w;
    w.begin_object().member("certificate", crypto::base64url_encode(der));
    if (reason != 0) w.key("reason").integer(reason);
    w.end_object();
    auto r = post(dir_.revoke_cert, w.str());
    if (!r) return std::unexpected(r.error());
    return {};
}

std::chrono::milliseconds AcmeClient::retry_after(std::chrono::milliseconds fallback) const {
    // The current time is passed because Retry-After may be an HTTP date, which is a delay only
    // relative to now.
    auto d = net::parse_retry_after(last_retry_after_, std::chrono::system_clock::now());
    return d ? *d : fallback;
}

Status AcmeClient::Register(const std::string& email) {
    log::infof("acme: Registering account for %s", email.empty() ? "(no contact)" : email.c_str());
    json::Writer w;
    w.begin_object().key("termsOfServiceAgreed").boolean(true);
    if (!email.empty()) w.key("contact").begin_array().string("mailto:" + email).end_array();
    w.end_object();
    auto r = post(dir_.new_account, w.str());
    if (!r) return std::unexpected(r.error());
    std::string location = r->header("location");
    if (location.empty()) return fail("acme: the new account has no Location");
    // Later requests name the account by this URL; while kid_ is empty, sign_request embeds the
    // public key instead.
    kid_ = location;
    log::infof("acme: Account registered: %s", kid_.c_str());
    return {};
}

// Key and URL are replaced together, since the server checks a signature against the key of the
// account that kid_ names.
void AcmeClient::UseAccount(AccountKey key, std::string url) {
    key_ = std::move(key);
    kid_ = std::move(url);
}

Result<std::string> AcmeClient::AccountStatus() {
    auto r = post(kid_, "");
    if (!r) return std::unexpected(r.error());
    return parse_account_status(r->body);
}

Result<Order> AcmeClient::NewOrder(const std::vector<std::string>& names,
                                   const OrderOptions& options) {
    auto r = post(dir_.new_order, new_order_payload(names, options));
    if (!r) return std::unexpected(r.error());
    // The order's URL arrives in this header, not in the body, and GetOrder needs it later.
    std::string location = r->header("location");
    if (location.empty()) return fail("acme: the new order has no Location");
    return parse_order(r->body, location);
}

Result<Order> AcmeClient::GetOrder(const std::string& url) {
    auto r = post(url, "");
    if (!r) return std::unexpected(r.error());
    return parse_order(r->body, url);
}

Result<Authorization> AcmeClient::GetAuthorization(const std::string& url) {
    auto r = post(url, "");
    if (!r) return std::unexpected(r.error());
    return parse_authorization(r->body, url);
}

Status AcmeClient::RespondChallenge(const std::string& url) {
    // The empty object matters: an empty payload would be a POST-as-GET, which reads the challenge
    // without starting its validation.
    auto r = post(url, "{}");
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<Order> AcmeClient::Finalize(const Order& order, const std::string& csr_der) {
    json::Writer w;
    w.begin_object().member("csr", crypto::base64url_encode(csr_der)).end_object();
    auto r = post(order.finalize, w.str());
    if (!r) return std::unexpected(r.error());
    return parse_order(r->body, order.url);
}

Result<std::string> AcmeClient::DownloadCertificate(const std::string& url) {
    auto r = post(url, "", "application/pem-certificate-chain");
    if (!r) return std::unexpected(r.error());
    if (r->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return fail(strprintf("acme: no PEM certificate at %s", url.c_str()));
    return r->body;
}

}  // namespace certnook::acme
