/*
 * Checks the three renderings of the same entry states: tab-separated lines for pipes, an aligned
 * table for people, and JSON. A few builder functions make the entries, some by altering the
 * result of another, and each rendering is compared with fixed text or columns. The renderings
 * treat foreign text differently: lines and table clean out control characters, while JSON keeps
 * the recorded text and relies on its own escaping.
 */
#include "cli/entry_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace certnook::cli {
namespace {

using namespace std::chrono;
using service::EntryStatus;
using service::NextReason;
using service::StoredState;

// All times are offsets from this fixed instant, so the expected texts never depend on the clock:
// 60 days later is 2027-02-13, 45 days later 2027-01-29, and 30 days earlier 2026-11-15, each at
// 04:00 UTC.
const sys_seconds kNow{sys_days{2026y / December / 15} + hours(4)};

// The plain valid entry. held() starts from it, so a change here also alters the rows expected for
// that one.
EntryStatus complete() {
    EntryStatus e;
    e.name = "www";
    e.hosts = {"example.com", "*.example.com"};
    e.state = StoredState::kValid;
    e.not_after = kNow + days(60);
    e.days_left = 60;
    e.next = kNow + days(45);
    e.reason = NextReason::kLifetime;
    e.last = store::LastAttempt{kNow - days(30), true, "", std::nullopt};
    return e;
}

// Leaves expiry, days left and last attempt unset, which gives "-" in the lines and null in JSON.
// Being due, its next renewal is shown as "now" instead of a time.
EntryStatus missing_key() {
    EntryStatus e;
    e.name = "mail";
    e.hosts = {"mail.example.com"};
    e.state = StoredState::kIncomplete;
    e.problem = "privkey.pem missing";
    e.due = true;
    e.next = kNow;
    e.reason = NextReason::kIncomplete;
    return e;
}

EntryStatus held() {
    EntryStatus e = complete();
    e.name = "api";
    e.hosts = {"api.example.com"};
    // Set by hand while not_after stays 60 days away; the lines show 3, so the count is printed as
    // given and not worked out from the date.
    e.days_left = 3;
    e.next = kNow + hours(1);
    e.reason = NextReason::kRateLimitHold;
    e.held_until = kNow + hours(1);
    // Text from the CA: a tab, a line feed and a terminal sequence must not reach the output.
    e.last = store::LastAttempt{kNow, false, "rateLimited:\ttoo many\n\x1b[2Jnow", e.held_until};
    // Left by a killed issuance; a name read back from the store is put on one line too.
    e.records_left = {"_acme-challenge.api.example.com", "_acme-challenge.x\tz"};
    return e;
}

// Revoked with --no-renew: renewed by the usual rule, named as what it is.
EntryStatus revoked(EntryStatus e) {
    e.name = "shop";
    e.revoked =
        store::RevokedRecord{"2d4b0c", kNow + days(60), "keyCompromise", 1, kNow - hours(2)};
    // A rate-limit hold keeps its own reason, which the lines show as "rate-limit-hold; revoked";
    // any other reason is replaced and shows as "revoked" alone.
    if (e.reason != NextReason::kRateLimitHold) e.reason = NextReason::kRevoked;
    return e;
}

// The text must end in a line feed, so splitting leaves one empty part at the end, which is
// checked and then removed.
std::vector<std::string> lines(const std::string& text) {
    auto parts = split(text, '\n');
    EXPECT_EQ(parts.back(), "");
    parts.pop_back();
    return parts;
}

// Each row has the same 11 fields, with "-" for an empty one, so a reader can rely on positions. A
// tab or line feed inside a value would break that and becomes a blank, while the escape byte is
// written out as the visible text \x1b.
TEST(EntryList, PipeLinesAreTabSeparatedWithoutPadding) {
    const std::string text =
        entries_lines({complete(), missing_key(), held(), revoked(complete()), revoked(held())});
    EXPECT_EQ(
        lines(text),
        (std::vector<std::string>{
            "www\texample.com,*.example.com\t2027-02-13T04:00:00Z\t60\t2027-01-29T04:00:00Z\t"
            "lifetime\t2026-11-15T04:00:00Z\tok\t-\t-\t-",
            "mail\tmail.example.com\t-\t-\tnow\tincomplete (privkey.pem missing)\t-\t-\t-\t-\t-",
            "api\tapi.example.com\t2027-02-13T04:00:00Z\t3\t2026-12-15T05:00:00Z\t"
            "rate-limit-hold\t2026-12-15T04:00:00Z\tfailed\trateLimited: too many \\x1b[2Jnow\t-\t"
            "_acme-challenge.api.example.com,_acme-challenge.x z",
            "shop\texample.com,*.example.com\t2027-02-13T04:00:00Z\t60\t2027-01-29T04:00:00Z\t"
            "revoked\t2026-11-15T04:00:00Z\tok\t-\t2026-12-15T02:00:00Z\t-",
            "shop\tapi.example.com\t2027-02-13T04:00:00Z\t3\t2026-12-15T05:00:00Z\t"
            "rate-limit-hold; revoked\t2026-12-15T04:00:00Z\tfailed\t"
            "rateLimited: too many \\x1b[2Jnow\t2026-12-15T02:00:00Z\t"
            "_acme-challenge.api.example.com,_acme-challenge.x z",
        }));
}

TEST(EntryList, TableColumnsLineUpUnderTheirHeadings) {
    EntryStatus many = complete();
    many.name = "shop";
    many.hosts = {"a.example", "b.example", "c.example", "d.example", "e.example"};
    many.hosts[0] = "bücher.example";  // one character, two bytes
    const auto rows =
        lines(entries_table({complete(), missing_key(), held(), many, revoked(complete())}));
    // One heading and five entries.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].rfind("NAME  HOSTS", 0), 0u) << rows[0];
    // Each heading starts where its column's values start, counted in characters.
    auto column = [](const std::string& row, std::string_view text) {
        const size_t at = row.find(text);
        if (at == std::string::npos) return at;
        size_t chars = 0;
        // Counts only bytes that do not continue a UTF-8 character, those not of the form
        // 10xxxxxx. The two bytes of "ü" thus count once, as they fill one place on the screen.
        for (size_t i = 0; i < at; ++i)
            chars += (static_cast<unsigned char>(row[i]) & 0xC0) != 0x80;
        return chars;
    };
    EXPECT_EQ(column(rows[0], "NOT AFTER"), column(rows[1], "2027-02-13T04:00:00Z"));
    // The two blanks after the dash pick out a padded empty cell, the first of which in this row
    // is the expiry.
    EXPECT_EQ(column(rows[0], "NOT AFTER"), column(rows[2], "-  "));
    EXPECT_EQ(column(rows[0], "NOT AFTER"), column(rows[4], "2027-02-13T04:00:00Z"));
    EXPECT_EQ(column(rows[0], "WHY"), column(rows[2], "incomplete (privkey.pem missing)"));
    // The table joins the result and its error in one cell, where the lines use two fields.
    EXPECT_EQ(column(rows[0], "RESULT"), column(rows[3], "failed: rateLimited: too many"));
    EXPECT_EQ(column(rows[0], "RESULT"), column(rows[1], "ok"));
    // The time of revocation is shown within the reason here; it has no column of its own.
    EXPECT_EQ(column(rows[0], "WHY"), column(rows[5], "revoked (2026-12-15T02:00:00Z)"));
    EXPECT_EQ(column(rows[0], "LAST ATTEMPT"), column(rows[5], "2026-11-15T04:00:00Z"));
    // Three hosts are named and the rest counted: 5 - 3 gives (+2).
    EXPECT_NE(rows[4].find("bücher.example,b.example,c.example (+2)"), std::string::npos);
    // The last column is not padded, and no control byte is left.
    for (const std::string& row : rows) {
        EXPECT_NE(row.back(), ' ') << row;
        // Taken as unsigned, so the bytes of "ü", which are above 0x7F, do not turn negative and
        // fail the check.
        for (unsigned char c : row) EXPECT_GE(c, 0x20) << row;
    }
}

TEST(EntryList, JsonHasEveryFieldWithNullsWhereThereIsNothing) {
    const auto doc = nlohmann::json::parse(
        entries_json({complete(), missing_key(), held(), revoked(complete())}));
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), 4u);
    // Comparing the whole object also catches a field that is added, dropped or renamed.
    EXPECT_EQ(doc[0], nlohmann::json::parse(R"({
        "name": "www", "hosts": ["example.com", "*.example.com"], "state": "valid",
        "problem": null, "notAfter": "2027-02-13T04:00:00Z", "daysLeft": 60, "due": false,
        "nextRenewal": "2027-01-29T04:00:00Z", "reason": "lifetime", "heldUntil": null,
        "lastAttempt": {"at": "2026-11-15T04:00:00Z", "result": "ok", "error": null},
        "challengeRecordsLeft": [], "revoked": null})"));
    EXPECT_EQ(doc[1]["state"], "incomplete");
    // JSON keeps the problem apart from the state, while the lines put it in brackets after the
    // reason.
    EXPECT_EQ(doc[1]["problem"], "privkey.pem missing");
    EXPECT_EQ(doc[1]["due"], true);
    EXPECT_EQ(doc[1]["notAfter"], nullptr);
    EXPECT_EQ(doc[1]["lastAttempt"], nullptr);
    EXPECT_EQ(doc[2]["reason"], "rate-limit-hold");
    EXPECT_EQ(doc[2]["heldUntil"], "2026-12-15T05:00:00Z");
    // The text as recorded: JSON escapes it.
    EXPECT_EQ(doc[2]["lastAttempt"]["error"], "rateLimited:\ttoo many\n\x1b[2Jnow");
    EXPECT_EQ(doc[2]["challengeRecordsLeft"],
              nlohmann::json({"_acme-challenge.api.example.com", "_acme-challenge.x\tz"}));
    // The entry's own state is still kValid; the revocation record is what makes it "revoked"
    // here.
    EXPECT_EQ(doc[3]["state"], "revoked");
    EXPECT_EQ(doc[3]["reason"], "revoked");
    EXPECT_EQ(doc[3]["revoked"], nlohmann::json::parse(R"({
        "at": "2026-12-15T02:00:00Z", "serial": "2d4b0c", "reason": "keyCompromise"})"));
    // No entries still give an empty array, so a reader can loop over the result without a special
    // case.
    EXPECT_EQ(nlohmann::json::parse(entries_json({})), nlohmann::json::array());
}

}  // namespace
}  // namespace certnook::cli
