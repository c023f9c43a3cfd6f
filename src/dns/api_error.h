#pragma once
// A failed call to a DNS provider's API, shared by the provider clients.
#include <expected>
#include <string>

namespace certnook::dns {

// The service's own code and message when it answered with an error body, otherwise a
// transport or format failure with an empty code.
struct ApiError {
    std::string provider = "alicloud";  // prefix of the text: alicloud, tencentcloud, cloudflare
    std::string action;
    long http_status = 0;  // 0 when no answer arrived
    std::string code;
    std::string message;
    std::string request_id;
    bool unreached = false;  // the request never reached the service (no connection)

    // "<provider>: <action>: <code>: <message>" (or the transport failure).
    std::string text() const;
    // Throttling codes, 5xx answers and requests that never left: Alibaba Cloud's retry rule.
    bool retryable() const;
    // No HTTP answer at all: the request may or may not have been carried out.
    bool no_answer() const { return http_status == 0 && code.empty(); }
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// Keeps an unexpected answer readable in one log line without flooding it.
std::string answer_excerpt(const std::string& body);

}  // namespace certnook::dns
