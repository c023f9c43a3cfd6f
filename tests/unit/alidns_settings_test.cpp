// Environment rules of the provider settings: values, "_FILE" forms, bad and negative input.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "dns/provider_settings.h"

namespace certnook::dns {
namespace {

const char* kVars[] = {"ALICLOUD_TTL", "ALICLOUD_PROPAGATION_TIMEOUT", "ALICLOUD_POLLING_INTERVAL",
                       "ALICLOUD_HTTP_TIMEOUT"};

class ProviderSettingsEnv : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override {
        clear();
        std::filesystem::remove_all(dir_);
    }
    static void clear() {
        for (const char* v : kVars) {
            unsetenv(v);
            unsetenv((std::string(v) + "_FILE").c_str());
        }
    }
    std::string write_file(const std::string& name, const std::string& content) {
        std::filesystem::create_directories(dir_);
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                 ("certnook-settings-" + std::to_string(std::random_device{}()));
};

TEST_F(ProviderSettingsEnv, DefaultsWhenNothingIsSet) {
    ProviderSettings s = LoadProviderSettings();
    EXPECT_EQ(s.ttl, 600);
    EXPECT_EQ(s.propagation_timeout.count(), 60);
    EXPECT_EQ(s.polling_interval.count(), 2);
    EXPECT_EQ(s.http_timeout.count(), 10);
}

struct EnvCase {
    const char* var;
    const char* value;
    long long want;  // resulting field
};

class ProviderSettingsValue : public ProviderSettingsEnv,
                              public ::testing::WithParamInterface<EnvCase> {};

long long field_of(const ProviderSettings& s, const std::string& var) {
    if (var == "ALICLOUD_TTL") return s.ttl;
    if (var == "ALICLOUD_PROPAGATION_TIMEOUT") return s.propagation_timeout.count();
    if (var == "ALICLOUD_POLLING_INTERVAL") return s.polling_interval.count();
    return s.http_timeout.count();
}

TEST_P(ProviderSettingsValue, AppliesTheRules) {
    setenv(GetParam().var, GetParam().value, 1);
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

TEST_F(ProviderSettingsEnv, FileFormWithTrailingLineFeed) {
    setenv("ALICLOUD_TTL_FILE", write_file("ttl", "120\n").c_str(), 1);
    setenv("ALICLOUD_POLLING_INTERVAL_FILE", write_file("poll", "7").c_str(), 1);
    // Only one final line feed is removed: "5\n\n" is not a number and keeps the default.
    setenv("ALICLOUD_HTTP_TIMEOUT_FILE", write_file("http", "5\n\n").c_str(), 1);
    ProviderSettings s = LoadProviderSettings();
    EXPECT_EQ(s.ttl, 120);
    EXPECT_EQ(s.polling_interval.count(), 7);
    EXPECT_EQ(s.http_timeout.count(), 10);
}

TEST_F(ProviderSettingsEnv, VariableWinsOverItsFileForm) {
    setenv("ALICLOUD_TTL", "900", 1);
    setenv("ALICLOUD_TTL_FILE", write_file("ttl", "120\n").c_str(), 1);
    EXPECT_EQ(LoadProviderSettings().ttl, 900);
}

TEST_F(ProviderSettingsEnv, UnreadableFileIsLoggedAndKeepsTheDefault) {
    std::string missing = (dir_ / "no-such-file").string();
    setenv("ALICLOUD_PROPAGATION_TIMEOUT_FILE", missing.c_str(), 1);
    testing::internal::CaptureStderr();
    ProviderSettings s = LoadProviderSettings();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.propagation_timeout.count(), 60);
    EXPECT_NE(err.find("Failed to read the file " + missing +
                       " (defined by env var ALICLOUD_PROPAGATION_TIMEOUT_FILE): "),
              std::string::npos)
        << err;
}

TEST_F(ProviderSettingsEnv, ReadAgainOnEveryLoad) {
    setenv("ALICLOUD_TTL", "700", 1);
    EXPECT_EQ(LoadProviderSettings().ttl, 700);
    setenv("ALICLOUD_TTL", "800", 1);
    EXPECT_EQ(LoadProviderSettings().ttl, 800);
}

}  // namespace
}  // namespace certnook::dns
