/*
 * Writes the JSON body of a new ACME order and judges from a refusal whether its "replaces" field
 * was the cause.
 */
#include "acme/order_request.h"

#include "acme/problem_types.h"
#include "json/writer.h"

namespace certnook::acme {

std::string new_order_payload(const std::vector<std::string>& names, const OrderOptions& options) {
    json::Writer w;
    w.begin_object().key("identifiers").begin_array();
    for (const auto& name : names)
        w.begin_object().member("type", "dns").member("value", name).end_object();
    w.end_array();
    // Unset options are left out altogether, not sent as empty strings.
    if (!options.profile.empty()) w.member("profile", options.profile);
    if (!options.replaces.empty()) w.member("replaces", options.replaces);
    w.end_object();
    return w.take();
}

bool refuses_replaces(const Error& error) {
    if (error.kind == kAlreadyReplaced) return true;
    const bool names_field = error.message.find("replaces") != std::string::npos;
    // The word alone is not enough: a rate-limit error that mentions "replaces" gives false.
    return names_field && (error.kind == kMalformed || error.kind.empty());
}

}  // namespace certnook::acme
