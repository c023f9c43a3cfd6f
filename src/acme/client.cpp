#include "acme/client.h"

#include <array>

#include "base/strings.h"
#include "config/env_lookup.h"
#include "crypto/encoding.h"
#include "json/writer.h"
#include "log/log.h"

namespace certnook::acme {
namespace {

constexpr const char* kJoseJson = "application/jose+json";
constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";

// The error of a failed answer: its problem document when it has one, with the problem type
// and the Retry-After time kept apart for callers that back off.
Error answer_error(const char* method, const std::string& url, const HttpResponse& r) {
    Error error;
    auto now = std::chrono::system_clock::now();
    if (auto wait = parse_retry_after(r.header("retry-after"), now)) error.retry_at = now + *wait;
    auto problem = parse_problem(r.body);
    if (problem && !problem->type.empty()) {
        error.message = format("acme: error: %ld :: %s :: %s :: %s", r.status, method,
                               url.c_str(), problem_text(*problem).c_str());
        error.kind = problem->type;
        return error;
    }
    std::string body = r.body.substr(0, 200);
    error.message = format("acme: error: %ld :: %s :: %s :: unexpected answer: %s", r.status,
                           method, url.c_str(), body.c_str());
    return error;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form HTTP dates are sent in.
std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& v) {
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto parts = split(v, ' ');
    if (parts.size() != 6 || parts[5] != "GMT") return std::nullopt;
    long long day = 0, year = 0, h = 0, m = 0, sec = 0;
    auto hms = split(parts[4], ':');
    if (!parse_int64(parts[1], day) || !parse_int64(parts[3], year) || hms.size() != 3 ||
        !parse_int64(hms[0], h) || !parse_int64(hms[1], m) || !parse_int64(hms[2], sec))
        return std::nullopt;
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (parts[2] == kMonths[i]) month = i + 1;
    std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                    std::chrono::month(month),
                                    std::chrono::day(static_cast<unsigned>(day))};
    if (month == 0 || day < 1 || !ymd.ok() || h > 23 || m > 59 || sec > 60 || h < 0 || m < 0 ||
        sec < 0)
        return std::nullopt;
    return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
           std::chrono::seconds(sec);
}

}  // namespace

std::string directory_url_from_env() {
    auto url = config::env_or_file("CERTNOOK_ACME_DIRECTORY");
    return url ? *url : kProductionDirectory;
}

std::optional<std::chrono::milliseconds> parse_retry_after(
    const std::string& value, std::chrono::system_clock::time_point now) {
    if (value.empty()) return std::nullopt;
    long long seconds = 0;
    if (parse_int64(value, seconds)) {
        if (seconds < 0) return std::nullopt;
        return std::chrono::seconds(seconds);
    }
    auto when = parse_http_date(value);
    if (!when) return std::nullopt;
    if (*when <= now) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(*when - now);
}

AcmeClient::AcmeClient(std::unique_ptr<HttpClient> http, AccountKey key, Directory dir)
    : http_(std::move(http)), key_(std::move(key)), dir_(std::move(dir)) {}

Result<std::unique_ptr<AcmeClient>> AcmeClient::Create(const std::string& directory_url,
                                                       std::unique_ptr<HttpClient> http,
                                                       AccountKey key) {
    auto r = http->Get(directory_url);
    if (!r)
        return fail(
            format("get directory at '%s': %s", directory_url.c_str(), r.error().message.c_str()));
    if (r->status >= 400) return std::unexpected(answer_error("GET", directory_url, *r));
    auto dir = parse_directory(r->body);
    if (!dir) return std::unexpected(dir.error());
    return std::unique_ptr<AcmeClient>(
        new AcmeClient(std::move(http), std::move(key), std::move(*dir)));
}

Result<std::string> AcmeClient::take_nonce() {
    if (!nonce_.empty()) return std::exchange(nonce_, "");
    auto r = http_->Head(dir_.new_nonce);
    if (!r) return fail(format("acme: cannot get a nonce: %s", r.error().message.c_str()));
    std::string nonce = r->header("replay-nonce");
    if (nonce.empty())
        return fail(format("acme: no Replay-Nonce in the answer of %s", dir_.new_nonce.c_str()));
    return nonce;
}

Result<HttpResponse> AcmeClient::post(const std::string& url, const std::string& payload,
                                      const std::string& accept) {
    for (int attempt = 0;; ++attempt) {
        auto nonce = take_nonce();
        if (!nonce) return std::unexpected(nonce.error());
        auto body = sign_request(key_, kid_, *nonce, url, payload);
        if (!body) return std::unexpected(body.error());
        auto r = http_->Post(url, *body, kJoseJson, accept);
        if (!r) return std::unexpected(r.error());
        // Every answer carries the next nonce, error answers included.
        nonce_ = r->header("replay-nonce");
        last_retry_after_ = r->header("retry-after");
        if (r->status < 400) return r;
        auto problem = parse_problem(r->body);
        if (problem && problem->type == kBadNonce && attempt < kBadNonceRetries) continue;
        return std::unexpected(answer_error("POST", url, *r));
    }
}

std::chrono::milliseconds AcmeClient::retry_after(std::chrono::milliseconds fallback) const {
    auto d = parse_retry_after(last_retry_after_, std::chrono::system_clock::now());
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
    kid_ = location;
    log::infof("acme: Account registered: %s", kid_.c_str());
    return {};
}

void AcmeClient::UseAccount(AccountKey key, std::string url) {
    key_ = std::move(key);
    kid_ = std::move(url);
}

Result<std::string> AcmeClient::AccountStatus() {
    auto r = post(kid_, "");
    if (!r) return std::unexpected(r.error());
    return parse_account_status(r->body);
}

Result<Order> AcmeClient::NewOrder(const std::vector<std::string>& names) {
    json::Writer w;
    w.begin_object().key("identifiers").begin_array();
    for (const auto& name : names)
        w.begin_object().member("type", "dns").member("value", name).end_object();
    w.end_array().end_object();
    auto r = post(dir_.new_order, w.str());
    if (!r) return std::unexpected(r.error());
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
        return fail(format("acme: no PEM certificate at %s", url.c_str()));
    return r->body;
}

}  // namespace certnook::acme
