// Environment rules of the provider settings: values, "_FILE" forms, bad and negative input.
#include <gtest/gtest.h>

#include "dns/provider_settings.h"
#include "log/capture.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace certnook::dns {
namespace {

// Base names only; SetUp adds "_FILE" for the second form. A setting left out of this list would
// keep whatever value the shell running the tests has given it.
const char* kVars[] = {"ALICLOUD_TTL", "ALICLOUD_PROPAGATION_TIMEOUT", "ALICLOUD_POLLING_INTERVAL",
                       "ALICLOUD_HTTP_TIMEOUT"};

class ProviderSettingsEnv : public testing_support::ScratchDir {
  protected:
    // The base class version is called explicitly because this override replaces it. Both forms of
    // each variable are then cleared, eight names in all, so a test that expects a default does
    // not depend on the caller's environment.
    void SetUp() override {
        ScratchDir::SetUp();
        for (const char* v : kVars) {
            env_.unset(v);
            env_.unset(std::string(v) + "_FILE");
        }
    }
    // Returns the full path, ready to be used as the value of a "_FILE" variable.
    std::string write_file(const std::string& name, const std::string& content) {
        write(name, content);
        return path(name);
    }
    testing_support::ScopedEnv env_;
};

TEST_F(ProviderSettingsEnv, DefaultsWhenNothingIsSet) {
    ProviderSettings s = LoadProviderSettings();
    EXPECT_EQ(s.ttl, 600);
    EXPECT_EQ(s.propagation_timeout.count(), 60);
    EXPECT_EQ(s.polling_interval.count(), 2);
    EXPECT_EQ(s.http_timeout.count(), 10);
}

// One variable, its raw text, and the number the matching field must hold after loading.
struct EnvCase {
    const char* var;
    const char* value;
    long long want;  // resulting field
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one that comes through ScratchDir.
class ProviderSettingsValue : public ProviderSettingsEnv,
                              public ::testing::WithParamInterface<EnvCase> {};

// Maps a variable to the field it sets, widened to one type so that a single table covers them
// all. Any name not matched falls through to the HTTP timeout, so a new variable needs a line of
// its own here.
long long field_of(const ProviderSettings& s, const std::string& var) {
    if (var == "ALICLOUD_TTL") return s.ttl;
    if (var == "ALICLOUD_PROPAGATION_TIMEOUT") return s.propagation_timeout.count();
    if (var == "ALICLOUD_POLLING_INTERVAL") return s.polling_interval.count();
    return s.http_timeout.count();
}

// The whole text must be a number in range, or the default stays: "12x", " 300" and "1.5" are
// refused rather than cut short, and 99999999999 is too large. Zero is a valid value and differs
// from unset. A negative timeout or interval gives the default, and an empty variable gives 10 for
// the HTTP timeout, as if it were not set.
TEST_P(ProviderSettingsValue, AppliesTheRules) {
    env_.set(GetParam().var, GetParam().value);
    EXPECT_EQ(field_of(LoadProviderSettings(), GetParam().var), GetParam().want)
        << GetParam().var << "=" << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(Rules, ProviderSettingsValue,
                         ::testing::Values(EnvCase{"ALICLOUD_TTL", "300", 300},
                                           EnvCase{"ALICLOUD_TTL", "abc", 600},
                                           EnvCase{"ALICLOUD_TTL", "0", 0},
                                           EnvCase{"ALICLOUD_TTL", "12x", 600},
                                           EnvCase{"ALICLOUD_TTL", " 300", 600},
                                           EnvCase{"ALICLOUD_TTL", "99999999999", 600},
                                           EnvCase{"ALICLOUD_PROPAGATION_TIMEOUT", "-5", 60},
                                           EnvCase{"ALICLOUD_PROPAGATION_TIMEOUT", "0", 0},
                                           EnvCase{"ALICLOUD_PROPAGATION_TIMEOUT", "120", 120},
                                           EnvCase{"ALICLOUD_PROPAGATION_TIMEOUT", "1.5", 60},
                                           EnvCase{"ALICLOUD_POLLING_INTERVAL", "abc", 2},
                                           EnvCase{"ALICLOUD_POLLING_INTERVAL", "-1", 2},
                                           EnvCase{"ALICLOUD_POLLING_INTERVAL", "0", 0},
                                           EnvCase{"ALICLOUD_HTTP_TIMEOUT", "30", 30},
                                           EnvCase{"ALICLOUD_HTTP_TIMEOUT", "-5", 10},
                                           EnvCase{"ALICLOUD_HTTP_TIMEOUT", "", 10}));

// The final line feed is optional: "120\n" and "7" both load as plain numbers.
TEST_F(ProviderSettingsEnv, FileFormWithTrailingLineFeed) {
    env_.set("ALICLOUD_TTL_FILE", write_file("ttl", "120\n"));
    env_.set("ALICLOUD_POLLING_INTERVAL_FILE", write_file("poll", "7"));
    // Only one final line feed is removed: "5\n\n" is not a number and keeps the default.
    env_.set("ALICLOUD_HTTP_TIMEOUT_FILE", write_file("http", "5\n\n"));
    ProviderSettings s = LoadProviderSettings();
    EXPECT_EQ(s.ttl, 120);
    EXPECT_EQ(s.polling_interval.count(), 7);
    EXPECT_EQ(s.http_timeout.count(), 10);
}

// The two sources hold different numbers, so the result shows which one was used.
TEST_F(ProviderSettingsEnv, VariableWinsOverItsFileForm) {
    env_.set("ALICLOUD_TTL", "900");
    env_.set("ALICLOUD_TTL_FILE", write_file("ttl", "120\n"));
    EXPECT_EQ(LoadProviderSettings().ttl, 900);
}

TEST_F(ProviderSettingsEnv, UnreadableFileIsLoggedAndKeepsTheDefault) {
    std::string missing = path("no-such-file");
    env_.set("ALICLOUD_PROPAGATION_TIMEOUT_FILE", missing);
    // The capture must exist before loading, since the line is written while the settings are
    // read. What follows the last colon, the cause, is left unchecked.
    log::LogCapture lines;
    ProviderSettings s = LoadProviderSettings();
    std::string err = lines.text();
    EXPECT_EQ(s.propagation_timeout.count(), 60);
    EXPECT_NE(err.find("Failed to read the file " + missing +
                       " (defined by env var ALICLOUD_PROPAGATION_TIMEOUT_FILE): "),
              std::string::npos)
        << err;
}

// Two loads in one process must differ; a value cached by the first would still be 700 in the
// second.
TEST_F(ProviderSettingsEnv, ReadAgainOnEveryLoad) {
    env_.set("ALICLOUD_TTL", "700");
    EXPECT_EQ(LoadProviderSettings().ttl, 700);
    env_.set("ALICLOUD_TTL", "800");
    EXPECT_EQ(LoadProviderSettings().ttl, 800);
}

}  // namespace
}  // namespace certnook::dns
