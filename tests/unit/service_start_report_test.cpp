// The lines a starting service writes for the entries its first renewal pass will issue or
// renew: the lifetime rule, or the time drawn in the CA's window where one is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "log/capture.h"
#include "platform/fs.h"
#include "service/start_report.h"
#include "store/cert_store.h"
#include "store/folder_store.h"
#include "store/renewal_record.h"
#include "support/scratch_dir.h"
#include "x509/cert_time.h"

namespace certnook::service {
namespace {

using namespace std::chrono;

class StartReport : public testing_support::ScratchDir {
  protected:
    // An entry whose certificate lived from `not_before` and ends at `not_after`.
    void entry(const std::string& name, sys_seconds not_before, sys_seconds not_after) {
        const std::string dir = path("cert/" + name);
        std::filesystem::create_directories(dir);
        auto time = [](sys_seconds t) { return x509::rfc3339_utc(x509::Instant{t, 0}); };
        ASSERT_TRUE(platform::write_file(dir + "/fullchain.pem", "chain", 0644));
        ASSERT_TRUE(platform::write_file(dir + "/privkey.pem", "key", 0600));
        ASSERT_TRUE(platform::write_file(dir + "/info.json",
                                         R"({"Info":{"NotBefore":")" + time(not_before) +
                                             R"(","NotAfter":")" + time(not_after) + "\"}}",
                                         0644));
    }
    void kept_ca_time(const std::string& name, sys_seconds cert_not_after, sys_seconds renew_at) {
        ASSERT_TRUE(store::WriteRenewalRecord(
            path("cert/" + name), {"aki.serial", cert_not_after, renew_at - hours(1),
                                   renew_at + hours(1), renew_at, renew_at, ""}));
    }
    std::vector<std::string> report(const std::vector<config::Domain>& domains,
                                    system_clock::time_point first_pass) {
        store::FolderStore store(path("cert"));
        log::LogCapture lines;
        ReportDueEntries(domains, store, first_pass);
        return lines.messages();
    }
};

config::Domain named(const std::string& name) {
    return {name, "", {{name + ".example"}}};
}

TEST_F(StartReport, NamesWhatTheFirstPassIssuesOrRenewsByTheRuleOrTheCasTime) {
    const sys_seconds now = floor<seconds>(system_clock::now());
    const sys_seconds pass = now + hours(1);
    struct Case {
        const char* name;
        seconds issued_ago, life;
        std::optional<seconds> ca_renews_in;  // from now, kept for this certificate
        bool kept_for_another = false;        // a record for the certificate before
        const char* expected;                 // part of the entry's line; nullptr: none
    } cases[] = {
        {"fresh", days(10), days(90), std::nullopt, false, nullptr},
        {"old", days(80), days(90), std::nullopt, false, "the first renewal pass at"},
        {"revoking", days(10), days(90), minutes(30), false, "(the CA suggested renewing at "},
        {"ca_later", days(80), days(90), days(5), false, nullptr},
        {"ca_old_cert", days(80), days(90), days(5), true, "the first renewal pass at"},
    };
    std::vector<config::Domain> domains = {named("missing")};
    for (const Case& c : cases) {
        domains.push_back(named(c.name));
        const sys_seconds not_after = now - c.issued_ago + c.life;
        entry(c.name, now - c.issued_ago, not_after);
        if (c.ca_renews_in)
            kept_ca_time(c.name, c.kept_for_another ? not_after - days(90) : not_after,
                         now + *c.ca_renews_in);
    }
    const auto lines = report(domains, system_clock::time_point(pass));
    auto line_of = [&](const std::string& name) -> std::string {
        auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with("entry " + name + " ");
        });
        return it == lines.end() ? "" : *it;
    };
    EXPECT_NE(line_of("missing").find("has no certificate yet"), std::string::npos);
    for (const Case& c : cases) {
        const std::string line = line_of(c.name);
        if (!c.expected) {
            EXPECT_EQ(line, "") << c.name;
            continue;
        }
        EXPECT_NE(line.find(c.expected), std::string::npos) << c.name << ": " << line;
        EXPECT_EQ(line.find("CA suggested") != std::string::npos,
                  std::string(c.expected).find("CA suggested") != std::string::npos)
            << c.name << ": " << line;
    }
}

}  // namespace
}  // namespace certnook::service
