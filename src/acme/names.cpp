#include "acme/names.h"

#include <algorithm>
#include <cctype>

#include "acme/idn2_api.h"
#include "base/strings.h"
#include "json/writer.h"
#include "log/log.h"

namespace certnook::acme {
namespace {

bool is_ldh(unsigned char c) {
    return std::isalnum(c) || c == '-';
}

// ASCII bytes must already be letters, digits, hyphens or dots: libidn2 would quietly drop
// some others (a space, for one) and issue for a different name.
bool ascii_part_valid(std::string_view name) {
    for (unsigned char c : name)
        if (c < 0x80 && !is_ldh(c) && c != '.') return false;
    return true;
}

// Labels of 1 to 63 characters, 253 in all, not starting or ending with a hyphen.
bool host_shape_valid(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (const auto& label : split(name, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
    }
    return true;
}

}  // namespace

Result<std::string> to_ascii(const std::string& host) {
    std::string rest = host;
    std::string prefix;
    if (starts_with(rest, "*.")) {
        prefix = "*.";
        rest.erase(0, 2);
    }
    if (rest.empty()) return fail(strprintf("invalid host name %s: empty", json::quote(host).c_str()));
    if (!ascii_part_valid(rest))
        return fail(strprintf("invalid host name %s: only letters, digits, hyphens and dots may "
                              "stand in a host name",
                              json::quote(host).c_str()));
    auto idn2 = idn2_api();
    if (!idn2) return std::unexpected(idn2.error());
    char* out = nullptr;
    int rc = (*idn2)->to_ascii_8z(rest.c_str(), &out,
                                  IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT | IDN2_USE_STD3_ASCII_RULES);
    if (rc != IDN2_OK) {
        return fail(strprintf("invalid host name %s: %s", json::quote(host).c_str(),
                              (*idn2)->strerror(rc)));
    }
    std::string ascii = out;
    (*idn2)->free(out);
    if (!host_shape_valid(ascii))
        return fail(strprintf("invalid host name %s: each dot-separated label must have 1 to 63 "
                              "characters and neither begin nor end with a hyphen, 253 in all",
                              json::quote(host).c_str()));
    return prefix + ascii;
}

Result<std::vector<std::string>> order_names(const std::vector<std::string>& hosts) {
    // Without the library no name converts: that is the error, not every name being skipped.
    if (auto idn2 = idn2_api(); !idn2) return std::unexpected(idn2.error());
    std::vector<std::string> names;
    for (const auto& host : hosts) {
        auto ascii = to_ascii(host);
        if (!ascii) {
            log::infof("Skipping %s: %s", json::quote(host).c_str(), ascii.error().message.c_str());
            continue;
        }
        if (std::find(names.begin(), names.end(), *ascii) == names.end()) names.push_back(*ascii);
    }
    if (names.empty()) return fail("no domains to obtain a certificate for");
    return names;
}

}  // namespace certnook::acme
