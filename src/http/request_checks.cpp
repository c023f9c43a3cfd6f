/*
 * Judges a request head by its sizes and framing headers, and returns the status and reason of the
 * first rule it breaks, or status 0. Sizes come before headers, and each header's name is checked
 * before it is compared.
 */
#include "http/request_checks.h"

#include <cctype>

#include "base/strings.h"

namespace certnook::http {
namespace {

// RFC 9110 token characters: what a field name may hold.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!std::isdigit(c)) return false;
    return true;
}

bool is_zero_length(std::string_view s) {
    return s.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

HeadRefusal check_request_head(const HeaderList& headers, size_t head_bytes, size_t target_bytes,
                               size_t max_head_bytes) {
    // The target is part of the head, so it is tested first: with a limit of 8192, a 9000-byte
    // target gets 414 and not 431.
    if (target_bytes > max_head_bytes) return {414, "request target too long"};
    if (head_bytes > max_head_bytes) return {431, "request head too large"};
    const std::string* length = nullptr;
    for (const auto& [name, value] : headers) {
        // "Transfer-Encoding :" and the like: a proxy may read a name we would not.
        if (!is_token(name)) return {400, "malformed header name"};
        if (equals_ignoring_case(name, "transfer-encoding")) return {400, "request body"};
        if (equals_ignoring_case(name, "content-length")) {
            if (!all_digits(value)) return {400, "malformed Content-Length"};
            // Repeats are compared as text, so "0" twice passes but "0" with "00" conflicts.
            if (length && *length != value) return {400, "conflicting Content-Length"};
            length = &value;
        }
    }
    // The length is judged as text, so no digit string can overflow. all_digits has already
    // refused an empty value, which is_zero_length would take for zero.
    if (length && !is_zero_length(*length)) return {400, "request body"};
    return {};
}

}  // namespace certnook::http
