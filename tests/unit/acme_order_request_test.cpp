#include <gtest/gtest.h>

#include "acme/order_request.h"
#include "acme/problem_types.h"
#include "acme/profile.h"
#include "support/scoped_env.h"

namespace certnook::acme {
namespace {

TEST(AcmeNewOrder, ProfileAndReplacesOnlyWhenSet) {
    const std::vector<std::string> names = {"example.com", "*.example.com"};
    const std::string ids =
        R"({"identifiers":[{"type":"dns","value":"example.com"},)"
        R"({"type":"dns","value":"*.example.com"}])";
    struct Case {
        OrderOptions options;
        std::string want;
    } cases[] = {
        {{}, ids + "}"},
        {{"tlsserver", ""}, ids + R"(,"profile":"tlsserver"})"},
        {{"", "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE"},
         ids + R"(,"replaces":"aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE"})"},
        {{"short\"lived", "a.b"}, ids + R"(,"profile":"short\"lived","replaces":"a.b"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(new_order_payload(names, c.options), c.want);
}

TEST(AcmeNewOrder, RefusalsOfReplacesAreToldApart) {
    const std::string url = "acme: error: 400 :: POST :: https://ca.test/new-order :: ";
    struct Case {
        Error error;
        bool refuses;
    } cases[] = {
        {{url + "urn:ietf:params:acme:error:alreadyReplaced :: already", kAlreadyReplaced}, true},
        {{url + "malformed :: unknown certificate in replaces", kMalformed}, true},
        {{url + "unexpected answer: replaces is not supported"}, true},
        {{url + "malformed :: bad identifiers", kMalformed}, false},
        {{url + "rateLimited :: too many replaces", kRateLimited}, false},
        {{"POST https://ca.test/new-order: Connection refused"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(refuses_replaces(c.error), c.refuses) << c.error.message;
}

TEST(AcmeProfile, EntryBeatsTheEnvironment) {
    testing_support::ScopedEnv env;
    env.unset("CERTNOOK_ACME_PROFILE");
    env.unset("CERTNOOK_ACME_PROFILE_FILE");
    config::Domain entry{"www", "", {}};
    EXPECT_EQ(order_profile(entry), "");
    env.set("CERTNOOK_ACME_PROFILE", "shortlived");
    EXPECT_EQ(order_profile(entry), "shortlived");
    entry.Profile = "tlsserver";
    EXPECT_EQ(order_profile(entry), "tlsserver");
}

TEST(AcmeProfile, OnlyProfilesTheCaListsPass) {
    Directory offers{"n", "a", "o", "", std::nullopt,
                     std::map<std::string, std::string>{{"classic", ""}, {"tlsserver", ""}}};
    Directory lists_none = offers;
    lists_none.profiles.emplace();
    Directory knows_none = offers;
    knows_none.profiles.reset();
    struct Case {
        const Directory* dir;
        const char* profile;
        const char* error;  // nullptr: passes
    } cases[] = {
        {&offers, "tlsserver", nullptr},
        {&offers, "", nullptr},
        {&knows_none, "", nullptr},
        {&offers, "shortlived",
         "entry www asks for the ACME profile \"shortlived\", which the CA does not offer (the "
         "CA offers classic, tlsserver)"},
        {&offers, "Classic", "(the CA offers classic, tlsserver)"},
        {&lists_none, "classic", "(the CA offers no profiles)"},
        {&knows_none, "classic", "(the CA offers no profiles)"},
    };
    for (const auto& c : cases) {
        auto st = check_profile(*c.dir, "www", c.profile);
        if (!c.error) {
            EXPECT_TRUE(st.has_value()) << c.profile << ": " << st.error().message;
            continue;
        }
        ASSERT_FALSE(st.has_value()) << c.profile;
        EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
    }
}

}  // namespace
}  // namespace certnook::acme
