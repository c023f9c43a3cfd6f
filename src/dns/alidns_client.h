#pragma once
// Signed RPC calls to the Alibaba Cloud DNS API (version 2015-01-09, signature HMAC-SHA1 1.0).
#include <chrono>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "dns/alidns_signer.h"
#include "net/retry.h"

namespace certnook::net {
struct HttpSettings;
}

namespace certnook::dns {

inline constexpr const char* kDefaultAlidnsEndpoint = "https://alidns.aliyuncs.com/";

// A failed call: the service's own Code and Message when it answered with an error body,
// otherwise a transport or format failure with an empty code.
struct ApiError {
    std::string action;
    long http_status = 0;  // 0 when no answer arrived
    std::string code;
    std::string message;
    std::string request_id;
    bool unreached = false;  // the request never reached the service (no connection)

    // "alicloud: <Action>: <Code>: <Message>" (or the transport failure).
    std::string text() const;
    bool retryable() const;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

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
    net::HttpSettings http_settings() const;

    std::string access_key_id_;
    std::string access_key_secret_;
    std::string endpoint_;
    std::chrono::seconds timeout_{10};
    RetryPolicy retry_;
};

// Parameters common to every call, with a fresh nonce and the current UTC time.
Params common_params(const std::string& action, const std::string& access_key_id);

// UTC time as the API wants it: yyyy-MM-ddTHH:mm:ssZ.
std::string api_timestamp(std::chrono::system_clock::time_point when);

}  // namespace certnook::dns
