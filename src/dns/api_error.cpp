#include "dns/api_error.h"

#include "base/strings.h"

namespace certnook::dns {

std::string ApiError::text() const {
    if (!code.empty())
        return strprintf("%s: %s: %s: %s", provider.c_str(), action.c_str(), code.c_str(),
                         message.c_str());
    return strprintf("%s: %s: %s", provider.c_str(), action.c_str(), message.c_str());
}

bool ApiError::retryable() const {
    if (starts_with(code, "Throttling")) return true;
    if (http_status >= 500) return true;
    return unreached;
}

std::string answer_excerpt(const std::string& body) {
    std::string out;
    for (char c : body.substr(0, 200)) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    if (body.size() > 200) out += "...";
    return out;
}

}  // namespace certnook::dns
