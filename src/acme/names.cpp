#include "acme/names.h"

#include <idn2.h>

#include <algorithm>

#include "base/strings.h"
#include "json/writer.h"
#include "log/log.h"

namespace certnook::acme {

Result<std::string> to_ascii(const std::string& host) {
    std::string rest = host;
    std::string prefix;
    if (starts_with(rest, "*.")) {
        prefix = "*.";
        rest.erase(0, 2);
    }
    if (rest.empty()) return fail(format("invalid host name %s", json::quote(host).c_str()));
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(rest.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
        return fail(format("invalid host name %s: %s", json::quote(host).c_str(),
                           idn2_strerror(rc)));
    }
    std::string ascii = prefix + out;
    idn2_free(out);
    return ascii;
}

Result<std::vector<std::string>> order_names(const std::vector<std::string>& hosts) {
    std::vector<std::string> names;
    for (const auto& host : hosts) {
        auto ascii = to_ascii(host);
        if (!ascii) {
            log::infof("Skipping %s: %s", json::quote(host).c_str(), ascii.error().message.c_str());
            continue;
        }
        if (std::find(names.begin(), names.end(), *ascii) == names.end())
            names.push_back(*ascii);
    }
    if (names.empty()) return fail("no domains to obtain a certificate for");
    return names;
}

}  // namespace certnook::acme
