// libFuzzer target: requests through the route table and the three API routes, no socket.
// The input is a raw request line; its query string is split and decoded as the HTTP engine
// does it ("&" between parameters, "+" for a space, %XX; the first of a repeated name wins).
// Every answer is a 200 JSON envelope, a redirect or a 404; the request log line holds no
// control byte.
#include <cstdlib>
#include <map>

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

std::string url_decode(std::string_view s, bool plus_is_space) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() &&
                   hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> params;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        params.emplace(url_decode(pair.substr(0, eq), true),
                       eq == pair.npos ? std::string() : url_decode(pair.substr(eq + 1), true));
        if (amp == query.npos) break;
        query.remove_prefix(amp + 1);
    }
    return params;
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
    std::string path = url_decode(target.substr(0, mark), false);
    std::string query = mark == target.npos ? "" : target.substr(mark + 1);

    static const config::AppConfig config = make_config();
    TokenUnwrapper tokens(config.Encrypt.PriKey, TokenCacheLimits{4, 4096});
    acme::IssuanceRegistry registry([](const config::Domain& d) -> Status {
        if (d.Name == "broken") return fail("the CA said no");
        return {};
    });
    const auto params = parse_query(query);
    QueryParam q = [&params](const std::string& key) {
        auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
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
