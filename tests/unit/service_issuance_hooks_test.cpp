// The operator's hooks, run through the real /bin/sh; platform_win_test.cpp covers cmd.exe.
#ifndef _WIN32
#include "service/issuance_hooks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "log/capture.h"
#include "platform/fs.h"
#include "store/cert_store.h"
#include "store_fixture.h"
#include "store/folder_store.h"
#include "support/scoped_env.h"

namespace certnook::service {
namespace {

using std::chrono::milliseconds;

config::Domain site(std::vector<std::string> hosts = {"a.example", "*.a.example"}) {
    config::Domain d;
    d.Name = "site";
    d.Email = "ops@a.example";
    d.Host = std::move(hosts);
    return d;
}

// Each hook writes what it saw into files of the scratch folder, its working directory.
class IssuanceHooksTest : public testing_support::WorkingScratchDir {
  protected:
    void SetUp() override {
        WorkingScratchDir::SetUp();
        ASSERT_TRUE(store_.Save("site", store::testing::vector_cert("custom-leaf")));
    }
    bool exists(const std::string& relative) const {
        return std::filesystem::exists(path(relative));
    }
    // `env` output: NAME=value per line (the values tested here hold no line feed).
    std::map<std::string, std::string> env_file(const std::string& relative) const {
        std::map<std::string, std::string> out;
        std::istringstream lines(read(relative));
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos)
                out[line.substr(0, eq)] = line.substr(eq + 1);
        return out;
    }
    void run(HookCommands commands, const config::Domain& domain, Status outcome,
             milliseconds limit = kHookLimit) {
        IssuanceHooks hooks(std::move(commands), store_, IssuanceHooks::Mode::kWait, limit);
        auto after = hooks.After(domain, outcome);
        ASSERT_EQ(after.has_value(), outcome.has_value());
        if (!outcome) {
            EXPECT_EQ(after.error().message, outcome.error().message);
        }
    }

    store::FolderStore store_{"cert"};
    testing_support::ScopedEnv env_;
    log::LogCapture log_;
};

TEST_F(IssuanceHooksTest, RenewHookSeesTheEntryInItsEnvironmentOnly) {
    env_.set("CERTNOOK_ERROR", "left over from the caller");
    env_.set("CERTNOOK_ENTRY", "not this one");
    env_.set("KEPT_FROM_THE_SERVICE", "yes");
    run({"env > seen.txt", "touch failure-ran"}, site(), {});
    auto seen = env_file("seen.txt");
    EXPECT_EQ(seen["CERTNOOK_ENTRY"], "site");
    EXPECT_EQ(seen["CERTNOOK_ENTRY_DIR"], root_.string() + "/cert/site");
    EXPECT_EQ(seen["CERTNOOK_HOSTS"], "a.example,*.a.example");
    EXPECT_EQ(seen["CERTNOOK_NOT_AFTER"], "2027-03-15T03:31:20Z");
    EXPECT_EQ(seen.count("CERTNOOK_ERROR"), 0u);
    EXPECT_EQ(seen["KEPT_FROM_THE_SERVICE"], "yes");
    EXPECT_FALSE(exists("failure-ran"));
    EXPECT_NE(log_.text().find("[INFO] [site] renew hook: running CERTNOOK_ON_RENEW"),
              std::string::npos);
    EXPECT_NE(log_.text().find("[INFO] [site] renew hook finished"), std::string::npos);
}

TEST_F(IssuanceHooksTest, FailureHookGetsTheErrorAsItIs) {
    const std::string error =
        "acme: error: 403 :: POST :: https://ca.test/x :: 'quoted' \"$(touch pwned)\"\nline two";
    auto other = site({"b.example"});
    other.Name = "fresh";  // no certificate stored
    run({"touch renew-ran", "printf '%s' \"$CERTNOOK_ERROR\" > error.txt; env > seen.txt"}, other,
        fail(error));
    EXPECT_EQ(read("error.txt"), error);
    EXPECT_FALSE(exists("pwned"));
    EXPECT_FALSE(exists("renew-ran"));
    auto seen = env_file("seen.txt");
    EXPECT_EQ(seen["CERTNOOK_ENTRY"], "fresh");
    EXPECT_EQ(seen["CERTNOOK_NOT_AFTER"], "");  // nothing stored yet
    EXPECT_NE(log_.text().find("[INFO] [fresh] failure hook: running CERTNOOK_ON_FAILURE"),
              std::string::npos);
}

TEST_F(IssuanceHooksTest, HostNamesWithShellCodeStayData) {
    const std::vector<std::string> hosts{"a.example;touch pwned1", "$(touch pwned2)",
                                         "`touch pwned3`", "x' && touch pwned4 '", "*|tee pwned5"};
    run({"printf '%s' \"$CERTNOOK_HOSTS\" > hosts.txt", ""}, site(hosts), {});
    EXPECT_EQ(read("hosts.txt"), join(hosts, ","));
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(exists("pwned" + std::to_string(i))) << i;
}

TEST_F(IssuanceHooksTest, OutputIsLoggedLineByLineEscaped) {
    run({"printf 'first\\n\\033[31mred\\007\\r\\n'; echo to-stderr >&2; exit 3", ""}, site(), {});
    const auto messages = log_.messages();
    auto has = [&](const std::string& m) {
        return std::find(messages.begin(), messages.end(), m) != messages.end();
    };
    EXPECT_TRUE(has("[site] renew hook: first")) << log_.text();
    EXPECT_TRUE(has("[site] renew hook: \\x1b[31mred\\x07")) << log_.text();
    EXPECT_TRUE(has("[site] renew hook: to-stderr")) << log_.text();
    EXPECT_TRUE(
        has("[WARNING] [site] renew hook failed with exit status 3 (the issuance's "
            "outcome stands)"))
        << log_.text();
}

TEST_F(IssuanceHooksTest, HooksThatCannotRunOrFailLeaveTheOutcome) {
    // run() checks that After hands the outcome back unchanged.
    run({"exit 1", "no-such-command-anywhere"}, site(), {});
    run({"exit 1", "no-such-command-anywhere"}, site(), fail("the issuance failed"));
    EXPECT_NE(log_.text().find("[site] failure hook failed with exit status 127"),
              std::string::npos)
        << log_.text();
}

// The limit ends the shell and what it started in the background; the test's limit is short.
TEST_F(IssuanceHooksTest, LimitKillsTheWholeProcessGroup) {
    run({"sleep 30 & echo $! > child.pid; echo started; sleep 30", ""}, site(), {},
        milliseconds(300));
    EXPECT_NE(log_.text().find("[site] renew hook: started"), std::string::npos);
    EXPECT_NE(log_.text().find("[WARNING] [site] renew hook ran longer than 1 s and was killed "
                               "with every process it started"),
              std::string::npos)
        << log_.text();
    const std::string pid = read("child.pid");
    ASSERT_FALSE(pid.empty());
    // Killed: gone, or a zombie until whoever adopted it reaps it (SIGKILL takes a moment
    // to land; a child left alive would sleep on for 30 s).
    const std::string stat_path = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    std::string state;
    for (int i = 0; i < 500; ++i) {
        auto stat = platform::read_file(stat_path);
        state = stat ? *stat : "gone";
        if (!stat || stat->find(") Z ") != std::string::npos) break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(state == "gone" || state.find(") Z ") != std::string::npos) << state;
}

TEST_F(IssuanceHooksTest, OnlyTheStandardDescriptorsReachTheHook) {
    // An inheritable socket, as a listener would be without close-on-exec.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    run({"for f in /proc/$$/fd/*; do readlink \"$f\"; done > fds.txt", ""}, site(), {});
    ::close(fd);
    // The shell's own copies aside (dash keeps one of a redirected descriptor): no socket.
    const std::string fds = read("fds.txt");
    EXPECT_NE(fds.find("/dev/null"), std::string::npos) << fds;  // standard input
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

TEST_F(IssuanceHooksTest, BackgroundHooksDoNotHoldUpTheIssuance) {
    {
        IssuanceHooks hooks({"while [ ! -e go ]; do sleep 0.02; done; touch finished", ""}, store_,
                            IssuanceHooks::Mode::kBackground);
        // After returns while the hook waits for a file only the test makes afterwards.
        ASSERT_TRUE(hooks.After(site(), {}));
        EXPECT_FALSE(exists("finished"));
        write("go", "");
    }  // the destructor lets the queue finish
    EXPECT_TRUE(exists("finished"));
}

TEST_F(IssuanceHooksTest, ABurstOfFailuresOfOneEntryRunsItsHookTwiceAtMost) {
    {
        // The first run holds the thread until the burst has been queued behind it.
        IssuanceHooks hooks({"", "printf '%s\\n' \"$CERTNOOK_ERROR\" >> runs.txt; "
                                 "while [ ! -e go ]; do sleep 0.02; done"},
                            store_, IssuanceHooks::Mode::kBackground);
        for (int i = 1; i <= 20; ++i)
            ASSERT_FALSE(hooks.After(site(), fail(strprintf("failure %d", i))));
        write("go", "");
    }
    const auto runs = split(read("runs.txt"), '\n');
    // The first run, and at most one for all that came while it ran, told the latest.
    ASSERT_GE(runs.size(), 2u);
    EXPECT_LE(runs.size(), 3u) << read("runs.txt");  // split leaves "" after the last line
    EXPECT_EQ(runs[runs.size() - 2], "failure 20");
}

TEST(IssuanceHooksQueue, RepeatsFoldInPlaceAndTheQueueIsBounded) {
    using Pushed = HookQueue::Pushed;
    auto job = [](const std::string& entry, bool failed, const std::string& error) {
        HookQueue::Job j;
        j.command = "true";
        j.event.failed = failed;
        j.event.entry = entry;
        j.event.error = error;
        return j;
    };
    HookQueue queue(3);
    EXPECT_EQ(queue.push(job("a", true, "a1")), Pushed::kQueued);
    EXPECT_EQ(queue.push(job("a", false, "")), Pushed::kQueued);  // its renew hook is its own
    for (int i = 2; i <= 6; ++i)
        EXPECT_EQ(queue.push(job("a", true, "a" + std::to_string(i))), Pushed::kFolded);
    EXPECT_EQ(queue.push(job("b", true, "b1")), Pushed::kQueued);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.push(job("c", true, "c1")), Pushed::kDropped);
    EXPECT_EQ(queue.push(job("b", true, "b2")), Pushed::kFolded);  // full, but a repeat
    EXPECT_EQ(queue.size(), 3u);

    std::vector<std::string> order;
    while (auto next = queue.pop())
        order.push_back(next->event.entry + (next->event.failed ? ":" + next->event.error : ":ok"));
    EXPECT_EQ(order, (std::vector<std::string>{"a:a6", "a:ok", "b:b2"}));
    // Taken out, a run no longer folds what comes next.
    EXPECT_EQ(queue.push(job("a", true, "a7")), Pushed::kQueued);
}

}  // namespace
}  // namespace certnook::service
#endif
