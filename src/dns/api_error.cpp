/*
 * Words API failures for messages and decides which of them are worth another attempt.
 */
#include "dns/api_error.h"

#include "base/log_excerpt.h"
#include "base/strings.h"

namespace certnook::dns {

std::string ApiError::text() const {
    if (!code.empty())
        return strprintf("%s: %s: %s: %s", provider.c_str(), action.c_str(), code.c_str(),
                         message.c_str());
    return strprintf("%s: %s: %s", provider.c_str(), action.c_str(), message.c_str());
}

bool ApiError::retryable() const {
    // Tested by prefix and before the status, so a throttling code counts even when it comes with
    // a 4xx answer.
    if (starts_with(code, "Throttling")) return true;
    if (http_status >= 500) return true;
    return unreached;
}

std::string answer_excerpt(const std::string& body) {
    constexpr size_t kMaxBytes = 200;
    std::string out = log_excerpt(body, kMaxBytes);
    if (body.size() > kMaxBytes) out += "...";
    return out;
}

}  // namespace certnook::dns
