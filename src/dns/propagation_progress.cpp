#include "dns/propagation_progress.h"

#include <algorithm>

#include "base/strings.h"

namespace certnook::dns {
namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    long long ms = std::max<long long>(d.count(), 0);
    if (ms % 1000 == 0) return strprintf("%lld s", ms / 1000);
    return strprintf("%.1f s", static_cast<double>(ms) / 1000.0);
}

}  // namespace

std::string NotYetVisibleLine(const std::string& fqdn, const std::string& why,
                              std::chrono::milliseconds next, std::chrono::milliseconds left) {
    // Whole seconds left, rounded up, so "0 s left" only shows when time is really up.
    auto left_s =
        std::chrono::ceil<std::chrono::seconds>(std::max(left, std::chrono::milliseconds(0)));
    return strprintf("[%s] not yet visible: %s; next check in %s, %lld s left", fqdn.c_str(),
                     why.c_str(), seconds_text(next).c_str(),
                     static_cast<long long>(left_s.count()));
}

}  // namespace certnook::dns
