/*
 * Checks how the refresh policy is read from three environment variables: the values used when
 * none is set, the values taken when all three are, and the error for one that cannot be used.
 * Both tests change the variables through the fixture's ScopedEnv and start from clear(), since a
 * variable already present in the surrounding environment would change the result.
 */
#include <gtest/gtest.h>

#include "http/refresh_guard.h"
#include "support/scoped_env.h"

namespace certnook::http {
namespace {

using namespace std::chrono_literals;

struct Setting {
    const char* name;
    const char* value;
};

class RefreshPolicyEnv : public ::testing::Test {
  protected:
    void clear() {
        for (const char* n : {"CERTNOOK_REFRESH_TOKEN", "CERTNOOK_DUPLICATE_CERT_LIMIT",
                              "CERTNOOK_DUPLICATE_CERT_WINDOW"})
            env_.unset(n);
    }
    testing_support::ScopedEnv env_;
};

TEST_F(RefreshPolicyEnv, DefaultsAndGoodValues) {
    clear();
    auto defaults = refresh_policy_from_env();
    ASSERT_TRUE(defaults);
    EXPECT_FALSE(defaults->token_required);
    EXPECT_EQ(defaults->duplicate_limit, 5);
    EXPECT_EQ(defaults->duplicate_window, 7 * 24h);

    env_.set("CERTNOOK_REFRESH_TOKEN", "required");
    env_.set("CERTNOOK_DUPLICATE_CERT_LIMIT", "50");
    // The window is a bare count of seconds, so 3600 reads back as 1h.
    env_.set("CERTNOOK_DUPLICATE_CERT_WINDOW", "3600");
    auto set = refresh_policy_from_env();
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_TRUE(set->token_required);
    EXPECT_EQ(set->duplicate_limit, 50);
    EXPECT_EQ(set->duplicate_window, 1h);
    env_.set("CERTNOOK_REFRESH_TOKEN", "none");
    EXPECT_FALSE(refresh_policy_from_env()->token_required);
}

// A setting that is present but unusable stops the service rather than being guessed at.
TEST_F(RefreshPolicyEnv, UnusableValuesAreErrors) {
    const Setting cases[] = {
        {"CERTNOOK_REFRESH_TOKEN", "Required"},   {"CERTNOOK_REFRESH_TOKEN", "yes"},
        {"CERTNOOK_DUPLICATE_CERT_LIMIT", "-1"},  {"CERTNOOK_DUPLICATE_CERT_LIMIT", "1001"},
        {"CERTNOOK_DUPLICATE_CERT_LIMIT", "5x"},  {"CERTNOOK_DUPLICATE_CERT_WINDOW", "0"},
        {"CERTNOOK_DUPLICATE_CERT_WINDOW", "7d"},
    };
    for (const auto& c : cases) {
        // Clearing inside the loop leaves one variable set per case, so the error cannot come from
        // the case before.
        clear();
        env_.set(c.name, c.value);
        auto policy = refresh_policy_from_env();
        ASSERT_FALSE(policy) << c.name << "=" << c.value;
        // rfind from position 0 can match only at the start, so this is a prefix test: a limit of
        // "5x" must give a message beginning "Invalid CERTNOOK_DUPLICATE_CERT_LIMIT: 5x".
        EXPECT_EQ(policy.error().message.rfind(std::string("Invalid ") + c.name + ": " + c.value,
                                               0),
                  0u)
            << policy.error().message;
    }
}

}  // namespace
}  // namespace certnook::http
