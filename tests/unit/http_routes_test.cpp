/*
 * Calls the three route methods of ApiRoutes directly, with no listener: a query is a function
 * over a map, and the store is a map that the test fills. Fixture ties configuration, token
 * unwrapper, issuance registry and entry reader together, and its guard() rebuilds the last part
 * of that chain to put a budget on refreshes. Typically a test wraps an AES key into a token,
 * calls a route, and either compares the body exactly or decrypts its data with the same key. The
 * closing tests pass a Caller whose client record limits the names it may use.
 */
#include "http/api_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "crypto/aes_cfb.h"
#include "crypto/encoding.h"
#include "crypto_test_support.h"

namespace certnook::http {
namespace {

using testing_support::test_key;
using testing_support::wrap;

// The token carries the AES key itself, so a test can open the answer with the key it already
// holds.
std::string token_for(const std::string& aes_key) {
    return crypto::hex_encode(wrap(aes_key));
}

// Decrypts the "data" member of an answer under `aes_key`.
std::string open_data(const Answer& a, const std::string& aes_key) {
    // at() throws when there is no "data" member, and the error answers have none, so this is for
    // answers that carry a payload.
    auto j = nlohmann::json::parse(a.body);
    auto bytes = crypto::base64_decode(j.at("data").get<std::string>());
    EXPECT_TRUE(bytes);
    return *crypto::DecryptAES(aes_key, *bytes);
}

// The lambdas given to the registry, the reader and the guard capture this and read the members
// when called. A test can therefore change entries, issue_outcome or now after construction, but a
// Fixture must not be moved, or the lambdas would still point at the old object.
struct Fixture {
    config::AppConfig config;
    // Holds either the texts of an entry or the fault that reading it gives; a name not in the map
    // is reported as kNoEntry.
    std::map<std::string, std::expected<EntryTexts, store::EntryFault>> entries;
    std::vector<std::string> issued;
    // A default Status is success, so issuance works until a test assigns fail(...) here.
    Status issue_outcome;
    std::unique_ptr<TokenUnwrapper> tokens;
    std::unique_ptr<acme::IssuanceRegistry> registry;
    std::unique_ptr<ApiRoutes> routes;

    explicit Fixture(std::string private_key = test_key().private_text) {
        config.Encrypt.PriKey = std::move(private_key);
        // One entry has hosts and the other has none at all, so the list route has to show both
        // forms.
        config.Domains = std::vector<config::Domain>{
            {"www", "ops@example.com", std::vector<std::string>{"example.com", "*.example.com"}},
            {"bare", "x@example.com", std::nullopt},
        };
        // The routes are built from *tokens and *registry, so both must exist before them, and the
        // private key must be in config before the unwrapper takes it from there.
        tokens = std::make_unique<TokenUnwrapper>(config.Encrypt.PriKey);
        registry = std::make_unique<acme::IssuanceRegistry>([this](const config::Domain& d) {
            issued.push_back(d.Name);
            return issue_outcome;
        });
        // Tests alter config.Domains after this point and expect the next answer to follow, so the
        // routes have to work on this config object and not on a copy.
        routes = std::make_unique<ApiRoutes>(config, *tokens, reader(), *registry);
    }

    EntryReader reader() {
        return
            [this](const std::string& name) -> std::expected<EntryTexts, store::EntryFault> {
                auto it = entries.find(name);
                if (it == entries.end()) return std::unexpected(store::EntryFault::kNoEntry);
                return it->second;
            };
    }

    // The refresh route with `policy`, its record of issuances kept in `record` (a successful
    // issuance adds the current time, as the store's save does).
    std::map<std::string, std::vector<std::chrono::sys_seconds>> record;
    // A clock that stands still until a test moves it, which keeps the window arithmetic
    // independent of the real time.
    std::chrono::sys_seconds now{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}};
    // Set to false, it makes the lookup of past issuances fail.
    bool record_readable = true;
    void guard(RefreshPolicy policy) {
        // The existing routes were built on the registry that this assignment destroys, so they
        // are replaced as well before the function returns.
        registry = std::make_unique<acme::IssuanceRegistry>([this](const config::Domain& d) {
            issued.push_back(d.Name);
            // Only a successful issuance uses up budget; a failed one leaves the record as it was.
            if (issue_outcome) record[d.Name].push_back(now);
            return issue_outcome;
        });
        RefreshGuard g{policy,
                       [this](const std::string& name)
                           -> Result<std::vector<std::chrono::sys_seconds>> {
                           if (!record_readable) return fail("permission denied");
                           // For a name not seen before, operator[] adds an empty list, which
                           // counts as no issuances and not as an error.
                           return record[name];
                       },
                       [this] { return now; }};
        routes = std::make_unique<ApiRoutes>(config, *tokens, reader(), *registry, g);
    }
};

QueryParam query(std::map<std::string, std::string> params) {
    // The map is copied into the function, so it stays valid after the argument is gone. An absent
    // parameter reads as an empty string, so a route cannot tell the two apart.
    return [params](const std::string& key) {
        auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
    };
}

// Sixteen bytes is the key length of AES-128.
const std::string kAes16(16, '\x01');

TEST(DomainListRoute, EncryptsTheConfiguredEntries) {
    Fixture f;
    Answer a = f.routes->domainList(query({{"token", token_for(kAes16)}}));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
    EXPECT_TRUE(a.body.starts_with("{\"code\":200,\"data\":\"")) << a.body;
    EXPECT_TRUE(a.body.ends_with("\",\"msg\":\"success\"}")) << a.body;
    // The plain text is compared as a string, not as parsed JSON, so the member order Name, Email,
    // Host and the null for an entry without hosts are both fixed here.
    EXPECT_EQ(open_data(a, kAes16),
              "[{\"Name\":\"www\",\"Email\":\"ops@example.com\",\"Host\":[\"example.com\","
              "\"*.example.com\"]},{\"Name\":\"bare\",\"Email\":\"x@example.com\",\"Host\":null}]");
}

TEST(DomainListRoute, AbsentAndEmptyListsStayDistinct) {
    Fixture f;
    // reset() leaves no list at all, which is sent as null; emplace() below makes a list with no
    // entries, which is sent as [].
    f.config.Domains.reset();
    EXPECT_EQ(open_data(f.routes->domainList(query({{"token", token_for(kAes16)}})), kAes16),
              "null");
    f.config.Domains.emplace();
    EXPECT_EQ(open_data(f.routes->domainList(query({{"token", token_for(kAes16)}})), kAes16), "[]");
}

TEST(CertRoute, SendsTheEntryAsDomainData) {
    Fixture f;
    f.entries["www"] = store::EntryFiles{"CHAIN<&>\n", "KEY\n", "{\"domain\":\"example.com\"}"};
    const std::string aes32(32, '\x07');
    Answer a = f.routes->getCert(query({{"name", "www"}, {"token", token_for(aes32)}}));
    // This route says "Success" where the domain list says "success". Both checks are
    // case-sensitive, so unifying the two would break one of them.
    EXPECT_TRUE(a.body.ends_with("\",\"msg\":\"Success\"}")) << a.body;
    EXPECT_EQ(open_data(a, aes32),
              "{\"fullchain\":\"CHAIN\\u003c\\u0026\\u003e\\n\",\"key\":\"KEY\\n\","
              "\"info\":\"{\\\"domain\\\":\\\"example.com\\\"}\"}");
}

TEST(CertRoute, AKeptAnswerIsServedAsTheEntrysOwn) {
    // A caching reader hands over the DomainData JSON it keeps instead of the three texts;
    // the answer is the same envelope, byte for byte, as the general writer makes.
    Fixture f;
    auto kept = std::make_shared<const std::string>("{\"fullchain\":\"kept\"}");
    // The three texts are left empty, so the payload found below can only have come from the kept
    // JSON.
    f.entries["www"] = EntryTexts{{}, kept};
    const std::string aes16(16, '\x09');
    Answer a = f.routes->getCert(query({{"name", "www"}, {"token", token_for(aes16)}}));
    EXPECT_EQ(open_data(a, aes16), *kept);
    auto data = nlohmann::json::parse(a.body).at("data").get<std::string>();
    // The general envelope is made from the data of this very answer, so the comparison covers the
    // wrapping alone and does not depend on two encryptions giving the same bytes.
    Answer general = envelope_data(data, "Success");
    EXPECT_EQ(a.body, general.body);
    EXPECT_EQ(a.status, general.status);
    EXPECT_EQ(a.content_type, general.content_type);
}

TEST(CertRoute, FailureAnswers) {
    Fixture f;
    f.entries["nochain"] = std::unexpected(store::EntryFault::kChain);
    f.entries["nokey"] = std::unexpected(store::EntryFault::kKey);
    f.entries["noinfo"] = std::unexpected(store::EntryFault::kInfo);
    // Names that would leave the store never reach the reader.
    f.entries[".."] = store::EntryFiles{"x", "y", "z"};
    // Both of these names have readable texts, so without the name check the route would answer
    // with data and the cases below would fail.
    f.entries["../www"] = store::EntryFiles{"x", "y", "z"};
    const std::string token = token_for(kAes16);
    // The last name is built with its length, 5, to keep the zero byte and the x after it.
    const std::pair<std::string, std::string> cases[] = {
        {"missing", "Name does not exist."},
        {"nochain", "Failed to read crt file."},
        {"nokey", "Failed to read key file."},
        {"noinfo", "Failed to read cert info file."},
        {"..", "Name does not exist."},
        {"", "Name does not exist."},  // the store's own folder: the reader decides
        {"../www", "Name does not exist."},
        {"a/b", "Name does not exist."},
        {"a\\b", "Name does not exist."},
        {std::string("www\0x", 5), "Name does not exist."},
    };
    for (const auto& [name, msg] : cases) {
        Answer a = f.routes->getCert(query({{"name", name}, {"token", token}}));
        // These failures are told by the code in the body; the HTTP status stays 200.
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "{\"code\":500,\"msg\":\"" + msg + "\"}") << name;
    }
}

TEST(TokenAnswers, InvalidTokensAreRefusedBeforeAnythingElse) {
    Fixture f;
    f.entries["www"] = store::EntryFiles{"c", "k", "i"};
    // This is well-formed hex, one byte longer than test_key().size, so it is refused for its
    // length and not for its spelling.
    const std::string too_long = crypto::hex_encode(std::string(test_key().size + 1, '\x01'));
    for (const std::string& token :
         {std::string(), std::string("zz"), std::string("0"), std::string("g0ab"), too_long}) {
        const std::string invalid = "{\"code\":500,\"msg\":\"Invalid token.\"}";
        EXPECT_EQ(f.routes->getCert(query({{"name", "www"}, {"token", token}})).body, invalid);
        // A name without an entry gets the same answer as one with an entry: the token is checked
        // before the lookup, so a bad one reveals nothing about which names exist.
        EXPECT_EQ(f.routes->getCert(query({{"name", "missing"}, {"token", token}})).body, invalid);
        EXPECT_EQ(f.routes->domainList(query({{"token", token}})).body, invalid);
    }
    EXPECT_EQ(f.routes->domainList(query({})).body, "{\"code\":500,\"msg\":\"Invalid token.\"}");
}

TEST(TokenAnswers, AcceptsEveryWireFormOfAGoodToken) {
    Fixture f;
    f.entries["www"] = store::EntryFiles{"c", "k", "i"};
    for (size_t n : {16u, 24u, 32u}) {
        const std::string aes(n, 'a');
        std::string hex = token_for(aes);
        std::string upper = hex;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Decoding stops at the first thing that is not a whole pair of hex digits and keeps what
        // came before. After a good token "x!", a lone "7" and " ff" therefore change nothing,
        // while "g0ab" in the test above fails at its first digit.
        for (const std::string& form : {hex, upper, hex + "x!", hex + "7", hex + " ff"}) {
            Answer a = f.routes->getCert(query({{"name", "www"}, {"token", form}}));
            EXPECT_EQ(open_data(a, aes), R"({"fullchain":"c","key":"k","info":"i"})") << n;
        }
    }
}

// Bad padding, a refused key length and a good key must not be told apart by the answer.
TEST(TokenAnswers, OracleCasesLookAlike) {
    Fixture f;
    f.entries["www"] = store::EntryFiles{"chain", "key", "info"};
    std::string bad_padding = wrap(kAes16);
    // Flipping one bit keeps the length and the hex form valid, so the token gets past the checks
    // that answer "Invalid token." and fails only when it is unwrapped.
    bad_padding[10] ^= 0x40;
    const std::string tokens[] = {
        crypto::hex_encode(bad_padding),
        token_for(std::string(15, '\x01')),
        token_for(kAes16),
    };
    std::vector<Answer> answers;
    for (const auto& t : tokens)
        answers.push_back(f.routes->getCert(query({{"name", "www"}, {"token", t}})));
    // answers.back() belongs to the good token and is the model for the others, so that token must
    // stay last in the list. Sizes are compared instead of bodies because the encrypted data
    // differs.
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, answers.back().status);
        EXPECT_EQ(a.content_type, answers.back().content_type);
        EXPECT_EQ(a.body.size(), answers.back().body.size());
        EXPECT_TRUE(a.body.starts_with("{\"code\":200,\"data\":\"")) << a.body;
        EXPECT_TRUE(a.body.ends_with("\",\"msg\":\"Success\"}"));
    }
    // Only the good token's answer opens to the payload.
    EXPECT_EQ(open_data(answers[2], kAes16), R"({"fullchain":"chain","key":"key","info":"info"})");
    // CFB mode has no integrity check, so a wrong key gives other bytes, not an error. A
    // difference here shows that the bad token's answer was not this payload encrypted under
    // kAes16.
    EXPECT_NE(open_data(answers[0], kAes16), open_data(answers[2], kAes16));
}

TEST(TokenAnswers, UnusableServerKeyAnswersWithoutEndingTheService) {
    // The keys fail at different stages: "@@@" is not base64, while the last one decodes but holds
    // no key.
    for (const std::string& key :
         {std::string(), std::string("@@@"), crypto::base64_encode("not a key")}) {
        Fixture f(key);
        f.entries["www"] = store::EntryFiles{"c", "k", "i"};
        const std::string expected = "{\"code\":500,\"msg\":\"Server key is not usable.\"}";
        // The server key is checked before the token, so neither an absent token nor "00" gets
        // "Invalid token." here.
        EXPECT_EQ(f.routes->domainList(query({})).body, expected);
        EXPECT_EQ(f.routes->getCert(query({{"name", "www"}, {"token", "00"}})).body, expected);
        // The refresh route needs no key.
        EXPECT_EQ(f.routes->refreshCert(query({{"name", "www"}})).body,
                  "{\"code\":200,\"msg\":\"Success\"}");
    }
}

TEST(RefreshRoute, IssuesOnlyConfiguredNames) {
    Fixture f;
    struct Case {
        std::string name;
        std::string body;
    };
    const Case cases[] = {
        {"www", "{\"code\":200,\"msg\":\"Success\"}"},
        {"WWW", "{\"code\":500,\"msg\":\"Name does not exist.\"}"},
        {"", "{\"code\":500,\"msg\":\"Name does not exist.\"}"},
        {"../www", "{\"code\":500,\"msg\":\"Name does not exist.\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.routes->refreshCert(query({{"name", c.name}})).body, c.body) << c.name;
    // One issuance after four requests shows that the refused names never reached the registry;
    // "WWW" among them shows that letter case counts.
    EXPECT_EQ(f.issued, std::vector<std::string>{"www"});

    f.issue_outcome = fail("propagation timed out");
    // The reason given to fail() stays out of the answer, which carries a general message.
    EXPECT_EQ(f.routes->refreshCert(query({{"name", "bare"}})).body,
              "{\"code\":500,\"msg\":\"Certificate issuance failed.\"}");
}

const std::string kSuccess = "{\"code\":200,\"msg\":\"Success\"}";
const std::string kTooMany =
    "{\"code\":500,\"msg\":\"Too many recent issuances for this name; try again later.\"}";

TEST(RefreshRoute, KeepsTwoOfTheWeeklyBudgetForRenewal) {
    using namespace std::chrono_literals;
    Fixture f;
    f.guard(RefreshPolicy{});
    // Three refreshes pass and the fourth is refused, as with a limit of 5 of which two are held
    // back: 5 - 2 = 3.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.routes->refreshCert(query({{"name", "www"}})).body, kSuccess) << i;
        // The minute between issuances gives them different times, so that later the first can
        // leave the window while the other two are still in it.
        f.now += 1min;
    }
    EXPECT_EQ(f.routes->refreshCert(query({{"name", "www"}})).body, kTooMany);
    EXPECT_EQ(f.issued.size(), 3u);
    // Other entries have budgets of their own.
    EXPECT_EQ(f.routes->refreshCert(query({{"name", "bare"}})).body, kSuccess);
    // Once the first issuance leaves the 7-day window, one more refresh fits.
    f.now = f.record["www"][0] + 7 * 24h;
    // At exactly seven days old the first issuance no longer counts, which leaves two. This
    // refresh makes it three again, so the next one is refused.
    EXPECT_EQ(f.routes->refreshCert(query({{"name", "www"}})).body, kSuccess);
    EXPECT_EQ(f.routes->refreshCert(query({{"name", "www"}})).body, kTooMany);
}

TEST(RefreshRoute, TheBudgetFollowsTheSettings) {
    using namespace std::chrono_literals;
    // A refresh passes while the issuances inside the window number fewer than the limit minus
    // two: with a limit of 10, 7 is below 8 and passes, but 8 does not.
    struct Case {
        long long limit;
        std::chrono::seconds window;
        size_t recent;  // issuances 1 h ago
        bool allowed;
    } cases[] = {
        {5, 7 * 24h, 2, true}, {5, 7 * 24h, 3, false}, {10, 7 * 24h, 7, true},
        {10, 7 * 24h, 8, false}, {5, 30min, 4, true},  // all outside a half-hour window
        {2, 7 * 24h, 0, false},  // a limit of 2 or less leaves nothing for refreshes
    };
    for (const auto& c : cases) {
        Fixture f;
        f.guard(RefreshPolicy{false, c.limit, c.window});
        f.record["www"].assign(c.recent, f.now - 1h);
        EXPECT_EQ(f.routes->refreshCert(query({{"name", "www"}})).body,
                  c.allowed ? kSuccess : kTooMany)
            << c.limit << " " << c.window.count() << " " << c.recent;
    }
}

TEST(RefreshRoute, AnUnreadableRecordRefusesTheRefresh) {
    Fixture f;
    f.guard(RefreshPolicy{});
    f.record_readable = false;
    // Without the record the budget cannot be worked out, so the refresh is refused before the
    // registry is called. The answer is the same as for a failed issuance and does not show the
    // reason.
    EXPECT_EQ(f.routes->refreshCert(query({{"name", "www"}})).body,
              "{\"code\":500,\"msg\":\"Certificate issuance failed.\"}");
    EXPECT_TRUE(f.issued.empty());
}

TEST(RefreshRoute, ARequiredTokenComesBeforeTheName) {
    Fixture f;
    // The one value given is token_required; the limit and the window keep their defaults.
    f.guard(RefreshPolicy{true});
    const std::string invalid = "{\"code\":500,\"msg\":\"Invalid token.\"}";
    EXPECT_EQ(f.routes->refreshCert(query({{"name", "www"}})).body, invalid);
    // Both the token and the name are bad here, and the answer names the token. The unknown name
    // is reported only once the token is good, as the last check shows.
    EXPECT_EQ(f.routes->refreshCert(query({{"name", "nope"}, {"token", "zz"}})).body, invalid);
    EXPECT_TRUE(f.issued.empty());
    EXPECT_EQ(f.routes->refreshCert(query({{"name", "www"}, {"token", token_for(kAes16)}})).body,
              kSuccess);
    EXPECT_EQ(f.routes->refreshCert(query({{"name", "nope"}, {"token", token_for(kAes16)}})).body,
              "{\"code\":500,\"msg\":\"Name does not exist.\"}");
}


// ---- a signed client's scope ----

std::shared_ptr<const clients::ClientRecord> client(std::vector<std::string> entries,
                                                    bool refresh = false) {
    // The record is filled in while mutable and handed out as pointer to const. Its key is just
    // filler, since these tests call the routes directly and no signature is made.
    auto c = std::make_shared<clients::ClientRecord>();
    c->name = "web1";
    c->keys = {std::string(32, '\x01')};
    c->entries = std::move(entries);
    c->refresh = refresh;
    return c;
}

const std::string kForbidden = "{\"code\":403,\"msg\":\"Not allowed for this client.\"}";

TEST(RouteScope, TheCertRouteServesOnlyNamesInsideTheScopeExactly) {
    Fixture f;
    const std::string aes(16, '\x02');
    f.entries["www"] = store::EntryFiles{"CHAIN-www\n", "KEY\n", "{}"};
    // This entry is readable and outside the scope used below, so a 403 for it comes from the
    // scope and not from a missing entry.
    f.entries["bare"] = store::EntryFiles{"CHAIN-bare\n", "KEY\n", "{}"};
    f.entries["shop-1"] = store::EntryFiles{"CHAIN-shop\n", "KEY\n", "{}"};
    const Caller web1{client({"www", "shop-*"}), "127.0.0.1"};
    // The refused names are near misses: other letter case, a trailing slash or space, one letter
    // fewer or more, and a "%2F" left undecoded. Names are matched as they stand, with no trimming
    // or folding, and "*" as a requested name is not a pattern.
    struct Case {
        const char* name;  // as the route has it, after the query's decoding
        bool inside;
    } cases[] = {
        {"www", true},   {"shop-1", true},  {"WWW", false},  {"www/", false},
        {"Www", false},  {"bare", false},   {"*", false},    {"www ", false},
        {"ww", false},   {"wwww", false},   {"SHOP-1", false}, {"www%2F", false},
        {"../www", false}, {"", false},
    };
    for (const Case& c : cases) {
        Answer a = f.routes->getCert(query({{"name", c.name}, {"token", token_for(aes)}}), web1);
        if (c.inside) {
            EXPECT_EQ(a.status, 200) << c.name;
            EXPECT_NE(open_data(a, aes).find("CHAIN-"), std::string::npos) << c.name;
        } else {
            // A scope refusal also sets the HTTP status to 403, unlike the failures above that
            // keep 200 and differ only in the body.
            EXPECT_EQ(a.status, 403) << c.name;
            EXPECT_EQ(a.body, kForbidden) << c.name;
        }
    }
    // An unsigned caller (optional mode) is served as before.
    EXPECT_EQ(f.routes->getCert(query({{"name", "bare"}, {"token", token_for(aes)}})).status, 200);
}

TEST(RouteScope, TheScopeComesBeforeTheToken) {
    // A client learns nothing of names outside its scope, even with a broken token.
    Fixture f;
    const Caller web1{client({"www"}), ""};
    EXPECT_EQ(f.routes->getCert(query({{"name", "bare"}, {"token", "zz"}}), web1).body, kForbidden);
    EXPECT_EQ(f.routes->getCert(query({{"name", "nope"}}), web1).body, kForbidden);
}

TEST(RouteScope, TheListHoldsTheScopeOnly) {
    Fixture f;
    // This gives "shop-*" something to match. The expected names are joined in the order of the
    // configuration, so it must be added last.
    f.config.Domains->push_back({"shop-2", "x@example.com", std::nullopt});
    // In a scope "*" stands for any run of characters and "?" for one: "bar?" takes in "bare",
    // while "WWW" does not match "www".
    struct Case {
        std::vector<std::string> scope;
        std::string names;
    } cases[] = {
        {{"www"}, "www"},
        {{"shop-*"}, "shop-2"},
        {{"*"}, "www,bare,shop-2"},
        {{"nothing-here"}, ""},
        {{"WWW", "bar?"}, "bare"},
    };
    for (const Case& c : cases) {
        Answer a = f.routes->domainList(query({{"token", token_for(kAes16)}}),
                                        Caller{client(c.scope), ""});
        auto list = nlohmann::json::parse(open_data(a, kAes16));
        std::string names;
        for (const auto& d : list)
            names += (names.empty() ? "" : ",") + d.at("Name").get<std::string>();
        EXPECT_EQ(names, c.names) << c.scope.front();
    }
}

TEST(RouteScope, ARefreshNeedsTheRightAndTheScope) {
    Fixture f;
    struct Case {
        std::vector<std::string> scope;
        bool right;
        const char* name;
        bool issues;
    } cases[] = {
        {{"www"}, false, "www", false},  // no right
        {{"bare"}, true, "www", false},  // outside the scope
        {{"*"}, true, "WWW", false},     // "*" matches, but no such entry
        {{"w*"}, true, "www", true},
        {{"www"}, true, "www", true},
    };
    for (const Case& c : cases) {
        // All cases share one fixture, so what earlier ones issued is dropped before counting.
        f.issued.clear();
        Answer a = f.routes->refreshCert(query({{"name", c.name}}),
                                         Caller{client(c.scope, c.right), ""});
        EXPECT_EQ(f.issued.size(), c.issues ? 1u : 0u) << c.name << " " << c.right;
        // "WWW" is left out because "*" lets it through the scope; it fails later, for want of
        // such an entry, and so does not get the 403 body.
        if (!c.issues && std::string(c.name) != "WWW") {
            EXPECT_EQ(a.body, kForbidden) << c.name;
        }
    }
}

}  // namespace
}  // namespace certnook::http
