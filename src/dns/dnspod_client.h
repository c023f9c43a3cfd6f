#pragma once
// Signed calls to Tencent Cloud DNSPod API 3.0 (version 2021-03-23, TC3-HMAC-SHA256).
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "dns/api_error.h"
#include "dns/api_http.h"
#include "net/retry.h"

namespace certnook::dns {

inline constexpr const char* kDefaultDnspodEndpoint = "https://dnspod.tencentcloudapi.com/";

// One answer of the service read: its "Response" object, or `err` completed with the
// service's error code and message (or an excerpt of what came instead).
ApiResult<nlohmann::json> read_dnspod_answer(ApiError err, long status, const std::string& body);

class DnspodClient {
  public:
    // The endpoint is CERTNOOK_TENCENTCLOUD_ENDPOINT, else the public one. `timeout` 0 means no
    // limit per call.
    static Result<DnspodClient> Create(std::string secret_id, std::string secret_key,
                                       std::chrono::seconds timeout);

    // One action; the answer's "Response" object. Throttling, server-side errors and requests
    // that got no answer are retried with backoff and a fresh signature: callers of
    // non-idempotent actions must read a repeated create's "exists" as success.
    ApiResult<nlohmann::json> Invoke(const std::string& action,
                                     const nlohmann::json& params) const;

    const std::string& endpoint() const { return endpoint_.url; }
    void set_retry_policy(net::RetryPolicy policy) { retry_ = policy; }

  private:
    DnspodClient() = default;
    ApiResult<nlohmann::json> InvokeOnce(const std::string& action,
                                         const nlohmann::json& params) const;

    std::string secret_id_;
    std::string secret_key_;
    ApiEndpoint endpoint_;
    std::chrono::seconds timeout_{10};
    net::RetryPolicy retry_;
};

}  // namespace certnook::dns
