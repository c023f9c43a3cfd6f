#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "config/env_lookup.h"
#include "config/startup.h"

namespace certnook::config {
namespace {

// Sets and clears variables for one test.
class EnvLookup : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const auto& n : names_) unsetenv(n.c_str());
        std::filesystem::remove_all(dir_);
    }
    void set(const std::string& name, const std::string& value) {
        names_.push_back(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::string file_with(const std::string& content) {
        std::filesystem::create_directories(dir_);
        std::string path = dir_ + "/value" + std::to_string(files_++);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::vector<std::string> names_;
    std::string dir_ = ::testing::TempDir() + "/env_lookup";
    int files_ = 0;
};

TEST_F(EnvLookup, ValueBeatsFileAndEmptyValueFallsBackToFile) {
    set("CN_TEST_V_FILE", file_with("from-file\n"));
    EXPECT_EQ(env_or_file("CN_TEST_V"), "from-file");
    set("CN_TEST_V", "");
    EXPECT_EQ(env_or_file("CN_TEST_V"), "from-file");
    set("CN_TEST_V", "direct ");
    EXPECT_EQ(env_or_file("CN_TEST_V"), "direct ");  // no trimming
}

TEST_F(EnvLookup, FileLosesOneLineFeedOnly) {
    set("CN_TEST_A_FILE", file_with("path\r\n"));
    EXPECT_EQ(env_or_file("CN_TEST_A"), "path\r");
    set("CN_TEST_B_FILE", file_with("x\n\n"));
    EXPECT_EQ(env_or_file("CN_TEST_B"), "x\n");
    set("CN_TEST_C_FILE", file_with("\n"));
    EXPECT_EQ(env_or_file("CN_TEST_C"), std::nullopt);
}

TEST_F(EnvLookup, UnreadableFileIsLoggedAndIgnored) {
    set("CN_TEST_M_FILE", dir_ + "/missing");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(env_or_file("CN_TEST_M"), std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to read the file " + dir_ +
                       "/missing (defined by env var "
                       "CN_TEST_M_FILE): "),
              std::string::npos)
        << err;
}

TEST_F(EnvLookup, IntegersAndBooleans) {
    struct Case {
        const char* text;
        std::optional<long long> value;
    };
    for (const Case& c : {Case{"300", 300}, Case{"0", 0}, Case{"-5", -5}, Case{"+7", 7},
                          Case{"abc", std::nullopt}, Case{"1.5", std::nullopt},
                          Case{" 3", std::nullopt}, Case{"99999999999999999999", std::nullopt}}) {
        set("CN_TEST_I", c.text);
        EXPECT_EQ(env_int("CN_TEST_I"), c.value) << c.text;
    }
    set("CN_TEST_I_FILE", file_with("120\n"));
    unsetenv("CN_TEST_I");
    EXPECT_EQ(env_int("CN_TEST_I"), 120);

    for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        set("CN_TEST_BOOL", yes);
        EXPECT_TRUE(env_bool("CN_TEST_BOOL")) << yes;
    }
    for (const char* no : {"0", "yes", "tRUE", "on", "true "}) {
        set("CN_TEST_BOOL", no);
        EXPECT_FALSE(env_bool("CN_TEST_BOOL")) << no;
    }
}

TEST_F(EnvLookup, ConfigPathFromEnvironment) {
    unsetenv("CERTNOOK_CONF_FILE");
    unsetenv("CERTNOOK_CONF_FILE_FILE");
    EXPECT_EQ(InitRuntimeConf().ConfFile, "config.yml");
    set("CERTNOOK_CONF_FILE_FILE", file_with("/etc/other.yml\n"));
    EXPECT_EQ(InitRuntimeConf().ConfFile, "/etc/other.yml");
    set("CERTNOOK_CONF_FILE", "mine.yml");
    EXPECT_EQ(InitRuntimeConf().ConfFile, "mine.yml");
}

}  // namespace
}  // namespace certnook::config
