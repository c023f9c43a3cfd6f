#include "acme/registered_domain.h"

#include <libpsl.h>

#include <algorithm>

#include "platform/net_address.h"

namespace certnook::acme {
namespace {

// Linux: the list of Debian's publicsuffix package, newer than the built-in one as that package
// updates; the built-in list when that file is missing. Windows has no such file: the built-in
// list only, made from the same data when the library was built. Kept for the process.
const psl_ctx_t* suffix_list() {
#ifdef _WIN32
    static const psl_ctx_t* list = psl_builtin();
#else
    static const psl_ctx_t* list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
#endif
    return list;
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    if (std::any_of(out.begin(), out.end(), [](char c) { return c & 0x80; })) {
        char* lower = nullptr;
        if (psl_str_to_utf8lower(out.c_str(), "utf-8", nullptr, &lower) == PSL_SUCCESS) {
            out = lower;
            psl_free_string(lower);
            return out;
        }
    }
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Without any list (a libpsl built without one and no file): the last two labels, right for
// the common one-label suffixes.
std::string last_two_labels(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    auto before = name.rfind('.', dot - 1);
    return before == std::string::npos ? name : name.substr(before + 1);
}

}  // namespace

std::string registered_domain(std::string_view host) {
    if (host.starts_with("*.")) host.remove_prefix(2);
    if (host.ends_with('.')) host.remove_suffix(1);
    std::string name = lowercase(host);
    // libpsl would take "192.0.2.1" for a name under the suffix "1".
    if (name.empty() || platform::parse_ip(name)) return name;
    const psl_ctx_t* list = suffix_list();
    if (!list) return last_two_labels(name);
    const char* domain = psl_registrable_domain(list, name.c_str());
    return domain ? std::string(domain) : name;
}

}  // namespace certnook::acme
