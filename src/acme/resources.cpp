/*
 * Turns the JSON bodies of ACME answers into the structs of the header. Each parser goes through
 * parse_object, which guarantees an object at the top, and then reads members with helpers that
 * treat a missing member and one of the wrong type alike. Optional members become empty or
 * nullopt, while a resource without its required ones is refused with an error. Nothing here does
 * I/O or keeps state.
 */
#include "acme/resources.h"

#include <nlohmann/json.hpp>

#include "base/log_excerpt.h"
#include "base/strings.h"
#include "json/bounded_parse.h"
#include "net/retry_after.h"
#include "x509/cert_time.h"

namespace certnook::acme {
namespace {

using Json = nlohmann::json;

// Gives "" for a missing member, a non-string and an empty string alike, so the callers' empty()
// checks cover all three.
std::string text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The member `key` when it is an object; nullptr otherwise.
const Json* object_member(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? &*it : nullptr;
}

// Unlike text(), a missing or non-string member is an error here, because a window with one end is
// of no use.
Result<std::chrono::sys_seconds> window_time(const Json& window, const char* key) {
    auto it = window.find(key);
    // get_ptr gives nullptr when the value is not a string, where get would throw.
    const std::string* value = it == window.end() ? nullptr : it->get_ptr<const std::string*>();
    if (!value)
        return fail(strprintf("renewal information: suggestedWindow has no \"%s\" time", key));
    auto instant = x509::parse_rfc3339(*value);
    if (!instant)
        return fail(strprintf("renewal information: suggestedWindow \"%s\" is not an RFC 3339 "
                              "time: %s",
                              key, log_excerpt(*value, 64).c_str()));
    return instant->seconds;
}

// `what` names the resource in the error. Callers may look up members on the result without
// checking its kind again.
Result<Json> parse_object(const std::string& body, const char* what) {
    auto j = json::parse_bounded(body);
    if (!j) return fail(strprintf("acme: malformed %s: %s", what, j.error().message.c_str()));
    if (!j->is_object()) return fail(strprintf("acme: malformed %s", what));
    return j;
}

// Leaves subproblems empty; problem_from fills them by calling this function rather than itself,
// which is what ends the descent. Of the identifier only the value is kept, not its type.
Problem problem_fields(const Json& j) {
    Problem p{text(j, "type"), text(j, "detail"), "", {}};
    if (auto id = j.find("identifier"); id != j.end() && id->is_object())
        p.identifier = text(*id, "value");
    return p;
}

// Subproblems are one level deep (RFC 8555 6.7.1): deeper ones are not followed.
Problem problem_from(const Json& j) {
    Problem p = problem_fields(j);
    if (auto subs = j.find("subproblems"); subs != j.end() && subs->is_array()) {
        for (const auto& s : *subs)
            if (s.is_object()) p.subproblems.push_back(problem_fields(s));
    }
    return p;
}

// An "error" that is not an object counts as none.
std::optional<Problem> optional_problem(const Json& j) {
    auto it = j.find("error");
    if (it == j.end() || !it->is_object()) return std::nullopt;
    return problem_from(*it);
}

}  // namespace

// The first challenge of that type, or nullptr. The pointer leads into `challenges`, so it must
// not outlive the Authorization or a change to that vector.
const Challenge* Authorization::find(const std::string& type) const {
    for (const auto& c : challenges)
        if (c.type == type) return &c;
    return nullptr;
}

Result<Problem> parse_problem(const std::string& body) {
    auto j = parse_object(body, "problem document");
    if (!j) return std::unexpected(j.error());
    return problem_from(*j);
}

// A problem T with detail D and one subproblem for a.example reads "T :: D; [a.example] T1 :: D1".
// The brackets are left out when the subproblem names no identifier.
std::string problem_text(const Problem& p) {
    std::string out = p.type + " :: " + p.detail;
    for (const auto& s : p.subproblems) {
        out += "; ";
        if (!s.identifier.empty()) out += "[" + s.identifier + "] ";
        out += s.type + " :: " + s.detail;
    }
    return out;
}

Result<Directory> parse_directory(const std::string& body) {
    auto j = parse_object(body, "directory");
    if (!j) return std::unexpected(j.error());
    // The values are matched to Directory's fields by position: the "" is terms_of_service and the
    // two {} are renewal_info and profiles, filled in below. A field added in the middle of the
    // struct shifts them.
    Directory d{text(*j, "newNonce"), text(*j, "newAccount"), text(*j, "newOrder"), "", {}, {},
                text(*j, "revokeCert")};
    // An empty URL is treated as absent, so a set renewal_info is never the empty string.
    if (auto url = text(*j, "renewalInfo"); !url.empty()) d.renewal_info = url;
    if (const Json* meta = object_member(*j, "meta")) {
        d.terms_of_service = text(*meta, "termsOfService");
        if (const Json* profiles = object_member(*meta, "profiles")) {
            // Made before the loop, so an empty "profiles" object gives an empty map, which
            // differs from nullopt for a CA that has no profiles member.
            d.profiles.emplace();
            // A description that is not text still names a profile the CA offers.
            for (auto it = profiles->begin(); it != profiles->end(); ++it) {
                const std::string* about = it->get_ptr<const std::string*>();
                (*d.profiles)[it.key()] = about ? *about : "";
            }
        }
    }
    // Only these three are required. revokeCert may be missing, so code that revokes has to check
    // revoke_cert for itself.
    if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty())
        return fail("acme: the directory lacks newNonce, newAccount or newOrder");
    return d;
}

Result<Authorization> parse_authorization(const std::string& body, const std::string& url) {
    auto j = parse_object(body, "authorization");
    if (!j) return std::unexpected(j.error());
    Authorization a{url, text(*j, "status"), "", {}};
    if (auto id = j->find("identifier"); id != j->end() && id->is_object())
        a.host = text(*id, "value");
    // The identifier comes without the prefix: "example.com" with wildcard true becomes
    // "*.example.com". This has to follow the assignment of a.host above.
    if (auto w = j->find("wildcard"); w != j->end() && w->is_boolean() && w->get<bool>())
        a.host = "*." + a.host;
    // Entries that are not objects are skipped. A challenge lacking its url or token is still
    // kept, with that field empty.
    if (auto cs = j->find("challenges"); cs != j->end() && cs->is_array()) {
        for (const auto& c : *cs) {
            if (!c.is_object()) continue;
            a.challenges.push_back(Challenge{text(c, "type"), text(c, "url"), text(c, "token"),
                                             text(c, "status"), optional_problem(c)});
        }
    }
    if (a.status.empty() || a.host.empty())
        return fail(strprintf("acme: malformed authorization %s", url.c_str()));
    return a;
}

Result<Order> parse_order(const std::string& body, const std::string& url) {
    auto j = parse_object(body, "order");
    if (!j) return std::unexpected(j.error());
    Order o{url,
            text(*j, "status"),
            {},
            text(*j, "finalize"),
            text(*j, "certificate"),
            optional_problem(*j)};
    if (auto as = j->find("authorizations"); as != j->end() && as->is_array()) {
        for (const auto& a : *as)
            if (a.is_string()) o.authorizations.push_back(a.get<std::string>());
    }
    // Only status and finalize are required. An order without a certificate URL, authorizations or
    // an error is accepted, with those fields empty.
    if (o.status.empty() || o.finalize.empty())
        return fail(strprintf("acme: malformed order %s", url.c_str()));
    return o;
}

Result<std::string> parse_account_status(const std::string& body) {
    auto j = parse_object(body, "account");
    if (!j) return std::unexpected(j.error());
    std::string status = text(*j, "status");
    if (status.empty()) return fail("acme: the account has no status");
    return status;
}

// The caller passes `now` because Retry-After may be a date, while the result holds a duration.
Result<RenewalInfo> parse_renewal_info(const std::string& body, const std::string& retry_after,
                                       std::chrono::system_clock::time_point now) {
    auto j = parse_object(body, "renewal information");
    if (!j) return std::unexpected(j.error());
    const Json* window = object_member(*j, "suggestedWindow");
    if (!window) return fail("renewal information: the answer has no suggestedWindow");
    auto start = window_time(*window, "start");
    if (!start) return std::unexpected(start.error());
    auto end = window_time(*window, "end");
    if (!end) return std::unexpected(end.error());
    // Compared after window_time has cut both to whole seconds. Equal ends pass as a window of
    // zero length.
    if (*end < *start) return fail("renewal information: suggestedWindow ends before it starts");
    // The first {} is cert_id, which the answer's body is not read for; FetchRenewalInfo sets it.
    return RenewalInfo{{}, *start, *end, text(*j, "explanationURL"),
                       net::parse_retry_after(retry_after, now)};
}

}  // namespace certnook::acme
