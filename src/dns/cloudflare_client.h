#pragma once
// Calls to the Cloudflare API v4 with a Bearer API token.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "dns/api_error.h"
#include "dns/api_http.h"
#include "net/http_client.h"
#include "net/retry.h"

namespace certnook::dns {

inline constexpr const char* kDefaultCloudflareEndpoint = "https://api.cloudflare.com/client/v4";

// One answer of the service read: the whole envelope when it says success on 2xx, otherwise
// `err` completed with the first error of the envelope (or an excerpt of what came instead).
ApiResult<nlohmann::json> read_cloudflare_answer(ApiError err, long status,
                                                 const std::string& body);

class CloudflareClient {
  public:
    // The base URL is CERTNOOK_CLOUDFLARE_ENDPOINT, else the public one. `timeout` 0 means no
    // limit per call.
    static Result<CloudflareClient> Create(std::string token, std::chrono::seconds timeout);

    // `path` (with its query) is appended to the base URL; `what` names the call in errors. The
    // whole answer envelope when it says success. HTTP 429, 5xx and requests that got no
    // answer are retried with backoff: callers must read a repeated create's "exists" and a
    // repeated delete's "not found" as success.
    ApiResult<nlohmann::json> Invoke(const std::string& what, net::Method method,
                                     const std::string& path,
                                     const std::optional<nlohmann::json>& body = {}) const;

    const std::string& endpoint() const { return base_; }
    void set_retry_policy(net::RetryPolicy policy) { retry_ = policy; }

  private:
    CloudflareClient() = default;
    ApiResult<nlohmann::json> InvokeOnce(const std::string& what, net::Method method,
                                         const std::string& path,
                                         const std::optional<nlohmann::json>& body) const;

    std::string token_;
    std::string base_;  // without a trailing "/"
    std::chrono::seconds timeout_{10};
    net::RetryPolicy retry_;
};

}  // namespace certnook::dns
