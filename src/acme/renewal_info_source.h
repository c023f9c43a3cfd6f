#pragma once
// Renewal information for the renewal loop, one entry at a time: one HTTP client and the
// directory kept between calls (fetched again once it is older than `directory_max_age`), so a
// pass over many entries costs one GET per entry.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "acme/renewal_info.h"
#include "acme/resources.h"
#include "base/result.h"
#include "net/http_client.h"

namespace certnook::acme {

class RenewalInfoSource {
  public:
    static Result<std::unique_ptr<RenewalInfoSource>> Create(
        std::string directory_url, net::HttpSettings settings,
        std::chrono::seconds directory_max_age = std::chrono::hours(24));
    // The directory and HTTP settings acme::Apply uses (CERTNOOK_ACME_DIRECTORY, trusted roots).
    static Result<std::unique_ptr<RenewalInfoSource>> FromEnv();

    // The CA's window for the first certificate of `leaf_pem`; nullopt when the directory names
    // no renewalInfo. A certificate without a CertID, an unreachable or refusing CA and a
    // malformed answer are errors. Calls from several threads take turns.
    Result<std::optional<RenewalInfo>> Fetch(const std::string& leaf_pem);

  private:
    RenewalInfoSource(std::string directory_url, std::unique_ptr<net::HttpClient> http,
                      std::chrono::seconds directory_max_age);
    Result<const Directory*> current_directory();

    std::mutex mu_;
    std::string directory_url_;
    std::unique_ptr<net::HttpClient> http_;
    std::chrono::seconds directory_max_age_;
    std::optional<Directory> directory_;
    std::chrono::steady_clock::time_point fetched_at_{};
    static constexpr std::chrono::minutes kFailedDirectoryWait{1};
    std::optional<Error> failed_;  // the last fetch of the directory, when it failed
    std::chrono::steady_clock::time_point failed_at_{};
};

}  // namespace certnook::acme
