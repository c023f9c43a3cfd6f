#pragma once
// Signed RPC calls to the Alibaba Cloud DNS API (version 2015-01-09, signature HMAC-SHA1 1.0).
#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "dns/api_error.h"
#include "dns/alidns_signer.h"
#include "net/retry.h"

namespace certnook::dns {

inline constexpr const char* kDefaultAlidnsEndpoint = "https://alidns.aliyuncs.com/";

using net::RetryPolicy;

class AlidnsClient {
  public:
    // `endpoint` empty: CERTNOOK_ALIDNS_ENDPOINT, else the public endpoint. Fails on an empty
    // key or an endpoint that is not an http(s) URL. `timeout` 0 means no limit per call.
    static Result<AlidnsClient> Create(std::string access_key_id, std::string access_key_secret,
                                       std::chrono::seconds timeout, std::string endpoint = "");

    // One action with its own parameters (common parameters are added here). Throttling and
    // 5xx answers, and connections that never reached the service, are retried with backoff.
    ApiResult<nlohmann::json> Invoke(const std::string& action, const Params& params) const;

    // Invoke with the failure turned into its text.
    Result<nlohmann::json> Call(const std::string& action, const Params& params) const;

    const std::string& endpoint() const { return endpoint_; }
    void set_retry_policy(RetryPolicy policy) { retry_ = policy; }

  private:
    AlidnsClient() = default;
    ApiResult<nlohmann::json> InvokeOnce(const std::string& action, const Params& params) const;

    std::string access_key_id_;
    std::string access_key_secret_;
    std::string endpoint_;
    std::chrono::seconds timeout_{10};
    RetryPolicy retry_;
};

// One answer of the service read: the JSON object on 2xx, otherwise `err` completed with the
// service's code and message (or an excerpt of what came instead).
ApiResult<nlohmann::json> read_alidns_answer(ApiError err, long status, const std::string& body);

// Parameters common to every call, with a fresh nonce and the current UTC time.
Params common_params(const std::string& action, const std::string& access_key_id);

// UTC time as the API wants it: yyyy-MM-ddTHH:mm:ssZ.
std::string api_timestamp(std::chrono::system_clock::time_point when);

}  // namespace certnook::dns
