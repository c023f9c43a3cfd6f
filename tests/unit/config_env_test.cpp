/*
 * Pins down how a setting is found in the environment: the variable itself comes first, then the
 * file named by the same variable with _FILE appended. Integers, booleans and the config path are
 * checked against that same order or its text rules. Variables set earlier in a test stay in place
 * for the later lookups, so the order of the set calls matters.
 */
#include <gtest/gtest.h>

#include "config/env_lookup.h"
#include "config/startup.h"
#include "log/capture.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace certnook::config {
namespace {

// Sets and clears variables for one test; files in a scratch directory.
class EnvLookup : public testing_support::ScratchDir {
  protected:
    void set(const std::string& name, const std::string& value) { env_.set(name, value); }
    void unset(const std::string& name) { env_.unset(name); }
    // The counter gives every file its own name, value0, value1 and so on, so a second call does
    // not overwrite a file that an earlier variable still points to.
    std::string file_with(const std::string& content) {
        std::string name = "value" + std::to_string(files_++);
        write(name, content);
        return path(name);
    }
    testing_support::ScopedEnv env_;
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
    // Once its line feed is gone the file is empty, which counts as no value, not as an empty
    // string.
    EXPECT_EQ(env_or_file("CN_TEST_C"), std::nullopt);
}

TEST_F(EnvLookup, UnreadableFileIsLoggedAndIgnored) {
    set("CN_TEST_M_FILE", path("missing"));
    log::LogCapture lines;
    EXPECT_EQ(env_or_file("CN_TEST_M"), std::nullopt);
    std::string err = lines.text();
    EXPECT_NE(err.find("Failed to read the file " + path("missing") +
                       " (defined by env var "
                       "CN_TEST_M_FILE): "),
              std::string::npos)
        << err;
}

TEST_F(EnvLookup, IntegersAndBooleans) {
    struct Case {
        const char* text;
        std::optional<long long> value;
    };
    // The whole text must be a number that fits: "1.5" and " 3" give nothing rather than 1 or 3,
    // and the last row is too large for long long.
    for (const Case& c : {Case{"300", 300}, Case{"0", 0}, Case{"-5", -5}, Case{"+7", 7},
                          Case{"abc", std::nullopt}, Case{"1.5", std::nullopt},
                          Case{" 3", std::nullopt}, Case{"99999999999999999999", std::nullopt}}) {
        set("CN_TEST_I", c.text);
        EXPECT_EQ(env_int("CN_TEST_I"), c.value) << c.text;
    }
    set("CN_TEST_I_FILE", file_with("120\n"));
    // The loop leaves its last text in CN_TEST_I, and a non-empty variable would hide the file.
    unset("CN_TEST_I");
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
    unset("CERTNOOK_CONF_FILE");
    // The variable's own name already ends in _FILE, so its file form carries the suffix twice.
    unset("CERTNOOK_CONF_FILE_FILE");
    EXPECT_EQ(InitRuntimeConf().ConfFile, "config.yml");
    set("CERTNOOK_CONF_FILE_FILE", file_with("/etc/other.yml\n"));
    EXPECT_EQ(InitRuntimeConf().ConfFile, "/etc/other.yml");
    set("CERTNOOK_CONF_FILE", "mine.yml");
    EXPECT_EQ(InitRuntimeConf().ConfFile, "mine.yml");
}

}  // namespace
}  // namespace certnook::config
