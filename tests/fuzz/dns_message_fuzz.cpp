// libFuzzer target: the DNS message parser on any bytes (answers come from resolvers and
// whoever can spoof them). Names it gives are normalized: lower case, no trailing dot.
#include <cstdlib>

#include "dns/dns_message.h"
#include "dns/zone_match.h"
#include "fuzz_input.h"

namespace {

void check_name(const std::string& name) {
    if (certnook::dns::normalize_name(name) != name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = certnook::dns::parse_dns_message(certnook::fuzz::as_text(data, size));
    if (!message) return 0;
    (void)certnook::dns::rcode_name(message->rcode);
    for (const auto* section : {&message->answers, &message->authority})
        for (const auto& rr : *section) check_name(rr.name);
    return 0;
}
