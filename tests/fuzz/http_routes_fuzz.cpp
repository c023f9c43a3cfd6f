// libFuzzer target: requests through the route table and the three API routes, no socket.
// The input is a raw request line; its query string is parsed as the HTTP library parses it.
// Every answer is a 200 JSON envelope, a redirect or a 404; the request log line holds no
// control byte.
#include <httplib.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "http/api_routes.h"
#include "http/request_log.h"
#include "http/route_table.h"
#include "test_key.h"

namespace {

using namespace certnook;
using namespace certnook::http;
using fuzz::key_text;

config::AppConfig make_config() {
    config::AppConfig c;
    c.Encrypt.PriKey = key_text();
    c.Domains = std::vector<config::Domain>{
        {"www", "ops@example.com", std::vector<std::string>{"example.com", "*.example.com"}},
        {"bare", "x@example.com", std::nullopt},
        {"broken", "y@example.com", std::vector<std::string>{"broken.example"}},
    };
    return c;
}

std::expected<EntryTexts, store::EntryFault> read_entry(const std::string& name) {
    if (name == "www") return EntryTexts{{"-----BEGIN CERTIFICATE-----\n", "key", "{}"}};
    if (name == "bare") return std::unexpected(store::EntryFault::kInfo);
    return std::unexpected(store::EntryFault::kNoEntry);
}

constexpr std::chrono::sys_seconds kNow{std::chrono::seconds(1'800'000'000)};

// "www" has spent its refresh budget, "bare" has an unreadable record, others have room.
RefreshGuard guard(bool token_required) {
    RefreshGuard g;
    g.policy.token_required = token_required;
    g.now = [] { return kNow; };
    g.issuances = [](const std::string& name) -> Result<std::vector<std::chrono::sys_seconds>> {
        if (name == "bare") return fail("unreadable record");
        return std::vector<std::chrono::sys_seconds>(name == "www" ? 3 : 1, kNow);
    };
    return g;
}

void check_log_line(const std::string& method, const std::string& target, int status) {
    RequestRecord r{{}, status, 1234, "127.0.0.1", method, target};
    std::string line = request_log_line(r, false);
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A request line as sent: the method up to the first space, then the target.
    std::string_view line = fuzz::as_text(data, size);
    size_t space = line.find(' ');
    std::string method(line.substr(0, space));
    std::string target(space == line.npos ? "" : line.substr(space + 1));
    if (size_t end = target.find(' '); end != target.npos) target.resize(end);
    size_t mark = target.find('?');
    std::string path = httplib::detail::decode_url(target.substr(0, mark), false);
    std::string query = mark == target.npos ? "" : target.substr(mark + 1);

    static const config::AppConfig config = make_config();
    TokenUnwrapper tokens(config.Encrypt.PriKey, TokenCacheLimits{4, 4096});
    acme::IssuanceRegistry registry([](const config::Domain& d) -> Status {
        if (d.Name == "broken") return fail("the CA said no");
        return {};
    });
    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    QueryParam q = [&params](const std::string& key) {
        auto [first, last] = params.equal_range(key);
        return first == last ? std::string() : first->second;
    };

    RouteMatch m = match_route(method, path);
    Answer a;
    switch (m.kind) {
        case RouteMatch::kNotFound:
            a = not_found();
            break;
        case RouteMatch::kRedirect:
            a = moved_permanently(m.redirect_to, query);
            if (a.status != 301 || !a.location.starts_with(m.redirect_to)) std::abort();
            break;
        case RouteMatch::kHandler:
            // The refresh route both with and without a token required.
            for (bool token_required : {false, true}) {
                ApiRoutes routes(config, tokens, read_entry, registry, guard(token_required));
                a = routes.answer(m.route, q);
                auto body = nlohmann::json::parse(a.body, nullptr, false);
                if (a.status != 200 || !body.is_object() || !body.contains("code")) std::abort();
                if (m.route != Route::kRefresh) break;
            }
            break;
    }
    check_log_line(method, target, a.status);
    return 0;
}
