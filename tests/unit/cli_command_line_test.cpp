/*
 * Checks how raw arguments are split into option fields and the remaining command words, and what
 * is later derived from that result: the arguments of a background copy and the home folder. Where
 * an option stands and which command it goes with both matter, so the tables pair accepted lines
 * with refused ones. The program name stays first in the remaining words throughout.
 */
#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "platform/fs.h"
#include "support/scoped_env.h"

namespace certnook::cli {
namespace {

using Args = std::vector<std::string>;

// Recognized options set their field and vanish from `args`, whether they stand before the
// command, as --staging does here, or after it, as --dry-run does. The "--" itself is dropped too,
// but the word behind it is kept even when it looks like an option.
TEST(CommandLine, SplitsOptionsFromTheCommand) {
    struct Case {
        Args argv;
        std::optional<std::string> home;
        bool staging, dry_run, raw;
        Args args;
    } cases[] = {
        {{"certnook"}, std::nullopt, false, false, false, {"certnook"}},
        {{"certnook", "-C", "/srv/c", "status"},
         "/srv/c",
         false,
         false,
         false,
         {"certnook", "status"}},
        {{"certnook", "--staging", "apply", "www"},
         std::nullopt,
         true,
         false,
         false,
         {"certnook", "apply", "www"}},
        {{"certnook", "apply", "--dry-run", "www"},
         std::nullopt,
         false,
         true,
         false,
         {"certnook", "apply", "www"}},
        {{"certnook", "pubkey", "--raw"}, std::nullopt, false, false, true, {"certnook", "pubkey"}},
        // The word -s sends is taken as it stands, and "--" ends the options.
        {{"certnook", "-s", "--staging"},
         std::nullopt,
         false,
         false,
         false,
         {"certnook", "-s", "--staging"}},
        {{"certnook", "apply", "--", "--staging"},
         std::nullopt,
         false,
         false,
         false,
         {"certnook", "apply", "--staging"}},
    };
    for (const Case& c : cases) {
        auto line = ParseCommandLine(c.argv);
        ASSERT_TRUE(line) << c.argv.size() << ": " << line.error().message;
        EXPECT_EQ(line->home, c.home);
        EXPECT_EQ(line->staging, c.staging);
        EXPECT_EQ(line->dry_run, c.dry_run);
        EXPECT_EQ(line->raw, c.raw);
        EXPECT_EQ(line->args, c.args);
    }
}

// -C needs a folder that is not empty and must come before the command. The other options are tied
// to certain commands: --json is refused for "domains" yet accepted for "list" below, and --reason
// without a word after it is an error even for "revoke".
TEST(CommandLine, RefusesOptionsOutOfPlace) {
    const Args refused[] = {
        {"certnook", "-C"},
        {"certnook", "-C", ""},
        {"certnook", "status", "-C", "/srv"},
        {"certnook", "--dry-run", "block"},
        {"certnook", "dump", "--raw"},
        {"certnook", "domains", "--json"},
        {"certnook", "apply", "www", "--reason", "keyCompromise"},
        {"certnook", "apply", "www", "--no-renew"},
        {"certnook", "revoke", "www", "--reason"},
    };
    for (const Args& argv : refused) EXPECT_FALSE(ParseCommandLine(argv)) << argv.back();
    auto list = ParseCommandLine({"certnook", "list", "--json"});
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->json);
    EXPECT_EQ(list->args, (Args{"certnook", "list"}));
}

TEST(CommandLine, RevokeTakesAReasonWordAnywhereAndNoRenew) {
    // The first --no-renew is consumed as the reason; only the second one sets the flag.
    auto line = ParseCommandLine({"certnook", "revoke", "--reason", "--no-renew", "www",
                                  "--no-renew"});
    ASSERT_TRUE(line);
    // The word after --reason is the reason, whatever it looks like (checked by the command).
    EXPECT_EQ(line->reason, "--no-renew");
    EXPECT_TRUE(line->no_renew);
    EXPECT_EQ(line->args, (Args{"certnook", "revoke", "www"}));
}

TEST(CommandLine, BackgroundCopyKeepsStagingButNotTheFolderOption) {
    auto line = ParseCommandLine({"certnook", "-C", "/srv/c", "start", "--staging"});
    ASSERT_TRUE(line);
    EXPECT_EQ(BackgroundArguments(*line), (Args{"certnook", "start", "--staging"}));
}

TEST(CommandLine, HomeFolderComesFromTheOptionBeforeTheEnvironment) {
    // A relative folder is made absolute: the background copy works elsewhere.
    testing_support::ScopedEnv env;
    // This stays set to the end of the test, so the -C case below runs with a usable folder in the
    // environment.
    env.set("CERTNOOK_HOME", ".");
    auto from_env = HomeFolder(*ParseCommandLine({"certnook", "status"}));
    // Two levels are checked: that there was no error, and that a folder was named at all.
    ASSERT_TRUE(from_env && *from_env);
    // The relative path is appended to the current folder as it stands, so the "/." remains.
    EXPECT_EQ(**from_env, *platform::current_dir() + "/.");

    // A bad -C folder is an error, not a reason to fall back on the variable.
    auto missing = HomeFolder(*ParseCommandLine({"certnook", "-C", "/no/such/folder", "status"}));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("-C names /no/such/folder"), std::string::npos);
}

}  // namespace
}  // namespace certnook::cli
