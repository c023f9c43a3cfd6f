/*
 * Answers renewal questions for one certificate at a time over a kept HTTP client and a cached
 * directory. Fetch takes the mutex, gets the directory through current_directory, derives the
 * CertID and asks the CA. The lock is held through the network calls too, so a slow answer delays
 * other callers.
 */
#include "acme/renewal_info_source.h"

#include "acme/cert_id.h"
#include "acme/client.h"
#include "net/trust_roots.h"

namespace certnook::acme {

RenewalInfoSource::RenewalInfoSource(std::string directory_url,
                                     std::unique_ptr<net::HttpClient> http,
                                     std::chrono::seconds directory_max_age)
    : directory_url_(std::move(directory_url)),
      http_(std::move(http)),
      directory_max_age_(directory_max_age) {}

Result<std::unique_ptr<RenewalInfoSource>> RenewalInfoSource::Create(
    std::string directory_url, net::HttpSettings settings, std::chrono::seconds directory_max_age) {
    auto http = net::HttpClient::Create(std::move(settings));
    if (!http) return std::unexpected(http.error());
    return std::unique_ptr<RenewalInfoSource>(
        new RenewalInfoSource(std::move(directory_url), std::move(*http), directory_max_age));
}

Result<std::unique_ptr<RenewalInfoSource>> RenewalInfoSource::FromEnv() {
    auto settings = net::http_settings_from_env();
    if (!settings) return std::unexpected(settings.error());
    return Create(directory_url_from_env(), std::move(*settings));
}

// Call only with mu_ held: the pointer leads into directory_, which a later refresh overwrites.
Result<const Directory*> RenewalInfoSource::current_directory() {
    const auto now = std::chrono::steady_clock::now();
    // After a failed refresh the old directory stays stored but is not handed out, since its age
    // still fails this test.
    if (directory_ && now - fetched_at_ < directory_max_age_) return &*directory_;
    // While the CA is out of reach, a look over thousands of entries asks it once a minute,
    // not once per entry.
    if (failed_ && now - failed_at_ < kFailedDirectoryWait) return std::unexpected(*failed_);
    auto dir = fetch_directory(*http_, directory_url_);
    if (!dir) {
        failed_ = dir.error();
        // The wait counts from the start of the attempt: one that fails after 20 seconds leaves 40
        // seconds of answers from failed_.
        failed_at_ = now;
        return std::unexpected(dir.error());
    }
    failed_.reset();
    directory_ = std::move(*dir);
    fetched_at_ = now;
    return &*directory_;
}

Result<std::optional<RenewalInfo>> RenewalInfoSource::Fetch(const std::string& leaf_pem) {
    std::lock_guard<std::mutex> guard(mu_);
    auto dir = current_directory();
    if (!dir) return std::unexpected(dir.error());
    // Checked before the CertID is computed, so a CA without renewalInfo yields nullopt even for a
    // PEM that has no CertID.
    if (!(*dir)->renewal_info) return std::optional<RenewalInfo>();
    auto id = ari_cert_id(leaf_pem);
    if (!id) return std::unexpected(id.error());
    auto info = FetchRenewalInfo(*http_, *(*dir)->renewal_info, *id);
    if (!info) return std::unexpected(info.error());
    return std::optional<RenewalInfo>(std::move(*info));
}

}  // namespace certnook::acme
