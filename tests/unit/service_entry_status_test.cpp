/*
 * Checks how a stored certificate entry becomes a status: whether renewal is due, when, for what
 * reason, and whether a rate limit holds it back. The table tests build StoredEntry values in
 * memory and pass them to entry_status with a fixed time, so the real clock plays no part. The
 * later tests cover the records behind those values: attempt_record turns an outcome into a stored
 * attempt, RestoreRateLimitHolds loads holds back from disk, and ReadStoredEntry derives the state
 * from the files in a FolderStore.
 */
#include "service/entry_status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "acme/problem_types.h"
#include "service/attempt_record.h"
#include "store/cert_store.h"
#include "store/entry_files.h"
#include "store/folder_store.h"
#include "store_fixture.h"
#include "x509/cert_time.h"
#include "x509/serial_number.h"

namespace certnook::service {
namespace {

using namespace std::chrono;

// The times in the tables are offsets from this moment. It is a whole second, so records that keep
// whole seconds compare equal to it.
const sys_seconds kNow{sys_days{2026y / December / 15} + hours(4)};
// Its name also goes to lifetime_due when the expected time is worked out, so both calls ask about
// the same entry.
const config::Domain kWww{"www", "ops@example.com", std::vector<std::string>{"example.com"}};

// Holds the lifetime at 90 days so that cases differ in time left alone: a certificate ending 60
// days from now began 30 days ago.
store::CertInfoDetails ninety_days_ending(sys_seconds not_after) {
    store::CertInfoDetails v;
    v.NotBefore = not_after - days(90);
    v.NotAfter = not_after;
    return v;
}

// Sets no attempt, renewal time or revocation. The helpers below take such an entry by value, add
// one record and return it, so calls can nest, as in held(revoked(valid(...)), until).
StoredEntry valid(sys_seconds not_after) {
    StoredEntry s;
    s.state = StoredState::kValid;
    s.validity = ninety_days_ending(not_after);
    return s;
}

// cert_not_after says which certificate the CA's time was given for. It is separate from the
// entry's own validity so that a case can pair a certificate with a time kept for an earlier one.
StoredEntry with_renewal(StoredEntry s, sys_seconds cert_not_after, sys_seconds renew_at) {
    s.renewal = store::RenewalRecord{
        "id", cert_not_after, renew_at - hours(1), renew_at + hours(1), renew_at, kNow + hours(6),
        ""};
    return s;
}

// The attempt itself failed an hour ago; until may lie in the past, which makes a hold that has
// already ended.
StoredEntry held(StoredEntry s, sys_seconds until) {
    s.last = store::LastAttempt{kNow - hours(1), false, "rateLimited", until};
    return s;
}

// Copies NotAfter from the entry, so the validity has to be set before this is called.
StoredEntry revoked(StoredEntry s) {
    s.revoked =
        store::RevokedRecord{"2d4b0c", s.validity.NotAfter, "keyCompromise", 1, kNow - hours(3)};
    return s;
}

// For the states without a usable certificate: validity stays at its default and no days left are
// expected.
StoredEntry missing(StoredState state, std::string problem = "") {
    StoredEntry s;
    s.state = state;
    s.problem = std::move(problem);
    return s;
}

struct StatusCase {
    const char* what;
    StoredEntry stored;
    bool due;
    NextReason reason;
    sys_seconds next;  // zero: the lifetime rule's time, worked out below
    // Whole days rounded down, empty without a valid certificate. 10 days and 5 hours give 10; 36
    // hours past the end is -1.5 days and gives -2.
    std::optional<long long> days_left;
    // Whether a hold is still running, even when it is not what decides the next time.
    bool held;
};

class EntryStatusRule : public ::testing::TestWithParam<StatusCase> {};

// Runs one table row through entry_status. A running hold that ends after the due time wins over
// the other reasons and clears due. A hold that ends earlier is still reported in held_until but
// leaves the time and the reason alone.
TEST_P(EntryStatusRule, NextRenewalAndWhy) {
    const StatusCase& c = GetParam();
    const EntryStatus s = entry_status(kWww, c.stored, kNow);
    EXPECT_EQ(s.due, c.due);
    EXPECT_EQ(s.reason, c.reason) << reason_word(s.reason);
    // The same rule as the renewal loop: not a copy of it.
    const sys_seconds next =
        c.next != sys_seconds{} ? c.next : lifetime_due(kWww.Name, c.stored.validity, kNow).at;
    EXPECT_EQ(s.next, next) << x509::rfc3339_utc(x509::Instant{s.next, 0});
    EXPECT_EQ(s.days_left, c.days_left);
    EXPECT_EQ(s.held_until.has_value(), c.held);
    // An end date is reported for a valid entry and for no other state, even if a certificate was
    // once there.
    EXPECT_EQ(s.not_after.has_value(), c.stored.state == StoredState::kValid);
    EXPECT_EQ(s.hosts, std::vector<std::string>{"example.com"});
}

// Marks rows whose time comes from lifetime_due, so no row can expect the epoch itself as its next
// time.
const sys_seconds kZero{};

// A CA time counts when it was kept for the certificate now stored: one kept for a certificate
// ending in 20 days is ignored when the stored one ends in 60. It also cannot wait too long. With
// 3 days left and a CA time 2.5 days away, the next time becomes 1 day from now, 2 days before the
// end, with kLastMoment as the reason. Revocation changes the reason but keeps the time of the
// lifetime rule, and a hold still overrides it.
INSTANTIATE_TEST_SUITE_P(
    States, EntryStatusRule,
    ::testing::Values(
        StatusCase{"no certificate: due now", missing(StoredState::kNoCertificate), true,
                   NextReason::kNoCertificate, kNow, std::nullopt, false},
        StatusCase{"incomplete: due now", missing(StoredState::kIncomplete, "privkey.pem missing"),
                   true, NextReason::kIncomplete, kNow, std::nullopt, false},
        StatusCase{"unreadable: due now",
                   missing(StoredState::kUnreadable, "Failed to read key file."), true,
                   NextReason::kUnreadable, kNow, std::nullopt, false},
        StatusCase{"60 days left: the lifetime rule, later", valid(kNow + days(60)), false,
                   NextReason::kLifetime, kZero, 60, false},
        StatusCase{"10 days left: due by the rule", valid(kNow + days(10) + hours(5)), true,
                   NextReason::kLifetime, kZero, 10, false},
        StatusCase{"expired a day and a half ago", valid(kNow - hours(36)), true,
                   NextReason::kLifetime, kZero, -2, false},
        StatusCase{"the CA's time for this certificate",
                   with_renewal(valid(kNow + days(60)), kNow + days(60), kNow + days(30)), false,
                   NextReason::kCaWindow, kNow + days(30), 60, false},
        StatusCase{"the CA's time has come",
                   with_renewal(valid(kNow + days(60)), kNow + days(60), kNow - minutes(5)), true,
                   NextReason::kCaWindow, kNow - minutes(5), 60, false},
        StatusCase{"a kept time for an earlier certificate is not used",
                   with_renewal(valid(kNow + days(60)), kNow + days(20), kNow + days(1)), false,
                   NextReason::kLifetime, kZero, 60, false},
        StatusCase{"the CA's time is later than the certificate can wait",
                   with_renewal(valid(kNow + days(3)), kNow + days(3), kNow + days(2) + hours(12)),
                   false, NextReason::kLastMoment, kNow + days(1), 3, false},
        StatusCase{"due, but held by the CA's rate limit",
                   held(valid(kNow + days(5)), kNow + hours(2)), false, NextReason::kRateLimitHold,
                   kNow + hours(2), 5, true},
        StatusCase{"no certificate, held",
                   held(missing(StoredState::kNoCertificate), kNow + hours(2)), false,
                   NextReason::kRateLimitHold, kNow + hours(2), std::nullopt, true},
        StatusCase{"a hold that ends before the due time changes nothing",
                   held(valid(kNow + days(60)), kNow + hours(2)), false, NextReason::kLifetime,
                   kZero, 60, true},
        StatusCase{"a hold that has ended", held(valid(kNow + days(5)), kNow - seconds(1)), true,
                   NextReason::kLifetime, kZero, 5, false},
        // revoke --no-renew: renewed by the usual rule, not at once, but named as revoked.
        StatusCase{"revoked, 60 days left", revoked(valid(kNow + days(60))), false,
                   NextReason::kRevoked, kZero, 60, false},
        StatusCase{"revoked and due by the rule", revoked(valid(kNow + days(10) + hours(5))), true,
                   NextReason::kRevoked, kZero, 10, false},
        StatusCase{"revoked, held", held(revoked(valid(kNow + days(5))), kNow + hours(2)), false,
                   NextReason::kRateLimitHold, kNow + hours(2), 5, true}),
    [](const auto& test) { return "Case" + std::to_string(test.index); });

TEST(AttemptRecord, KeepsTheOutcomeAndTheEndOfARateLimitHold) {
    // The extra 300 ms show the rounding: the attempt time is cut down to kNow, while the end of a
    // hold is rounded up. A retry 120 seconds later falls at 120.3 and is stored as 121. Without a
    // retry time the hold lasts one hour, stored as one hour and one second.
    const auto now = system_clock::time_point(kNow) + milliseconds(300);
    Error limited{"too many certificates", acme::kRateLimited, std::nullopt};
    Error limited_until = limited;
    limited_until.retry_at = now + seconds(120);
    // Carries a retry time too, but its type is not the rate limit, so the record must name no
    // hold.
    Error other{"unauthorized", acme::kUnauthorized, now + seconds(120)};
    struct Case {
        const char* what;
        Status outcome;
        store::LastAttempt expected;
    } cases[] = {
        {"success", Status{}, {kNow, true, "", std::nullopt}},
        {"failure", std::unexpected(other), {kNow, false, "unauthorized", std::nullopt}},
        // Rounded up: the record never says a hold ends before it does.
        {"rateLimited with Retry-After",
         std::unexpected(limited_until),
         {kNow, false, "too many certificates", kNow + seconds(121)}},
        {"rateLimited without",
         std::unexpected(limited),
         {kNow, false, "too many certificates", kNow + hours(1) + seconds(1)}},
    };
    for (const Case& c : cases) EXPECT_EQ(attempt_record(c.outcome, now), c.expected) << c.what;
}

class StoredEntryRead : public store::testing::ScratchDir {};

// A restarted service keeps the holds its records name, and only those still running.
TEST_F(StoredEntryRead, ARestartKeepsTheRateLimitHoldsItsRecordsName) {
    store::FolderStore store(path("certs"));
    const auto now = system_clock::time_point(kNow);
    struct Case {
        const char* name;
        std::optional<store::LastAttempt> record;
        bool held;
    } cases[] = {
        {"held", store::LastAttempt{kNow - minutes(5), false, "rateLimited", kNow + hours(1)}, true},
        {"lifted", store::LastAttempt{kNow - hours(2), false, "rateLimited", kNow - hours(1)},
         false},
        {"failed", store::LastAttempt{kNow - minutes(5), false, "unauthorized", std::nullopt},
         false},
        {"unreadable", std::nullopt, false},
        {"none", std::nullopt, false},
    };
    std::vector<config::Domain> domains;
    for (const Case& c : cases) {
        // The folder is created for each name, so the "none" case has a folder but no attempt
        // record in it.
        std::filesystem::create_directories(path(std::string("certs/") + c.name));
        if (c.record) {
            ASSERT_TRUE(store::RecordLastAttempt(store, c.name, *c.record));
        }
        domains.push_back({c.name, "", std::vector<std::string>{}});
    }
    // Cut-off JSON: the entry must end up without a hold, the same as one with no record.
    write("certs/unreadable/last-attempt.json", "{");
    RateLimitBackoff backoff;
    RestoreRateLimitHolds(domains, store, backoff, now);
    for (const Case& c : cases)
        EXPECT_EQ(backoff.HeldUntil(c.name, now).has_value(), c.held) << c.name;
    // The end is exclusive: at the very moment the hold runs out, the entry is free again.
    EXPECT_EQ(backoff.HeldUntil("held", now + hours(1)), std::nullopt);
}

// The states as the store's files show them, read without the service.
TEST_F(StoredEntryRead, TellsEachStateFromTheFiles) {
    store::FolderStore store(path("certs"));
    // Reads the folder again on each call, so a later call sees the files as the steps in between
    // have changed them.
    auto state_of = [&](const char* name) {
        return ReadStoredEntry(store, config::Domain{name, "", std::vector<std::string>{}});
    };
    EXPECT_EQ(state_of("never").state, StoredState::kNoCertificate);

    ASSERT_TRUE(store.Save("ok", store::testing::vector_cert("custom-leaf")));
    StoredEntry ok = state_of("ok");
    EXPECT_EQ(ok.state, StoredState::kValid);
    EXPECT_NE(ok.validity.NotAfter, x509::kZeroTime);
    // Saving a certificate does not by itself leave an attempt record.
    EXPECT_FALSE(ok.last);

    ASSERT_TRUE(store.Save("nokey", store::testing::vector_cert("custom-leaf")));
    // Starts from a complete save and takes away one file, so the missing key is the sole cause of
    // the state.
    std::filesystem::remove(path("certs/nokey/privkey.pem"));
    StoredEntry nokey = state_of("nokey");
    EXPECT_EQ(nokey.state, StoredState::kIncomplete);
    EXPECT_EQ(nokey.problem, "privkey.pem missing");

    ASSERT_TRUE(store.Save("bad", store::testing::vector_cert("custom-leaf")));
    write("certs/bad/info.json", "{\"Cert\":");
    // Breaks the attempt record as well, to show that the two faults are reported apart: problem
    // speaks of the certificate files, last_problem of the attempt.
    write("certs/bad/last-attempt.json", "{");
    StoredEntry bad = state_of("bad");
    EXPECT_EQ(bad.state, StoredState::kUnreadable);
    EXPECT_EQ(bad.problem, "info.json cannot be decoded");
    EXPECT_FALSE(bad.last);
    EXPECT_NE(bad.last_problem.find("last-attempt.json: not JSON"), std::string::npos)
        << bad.last_problem;

    // revoked.json names the certificate stored now until a new one is saved; beside that one it
    // describes its predecessor.
    ASSERT_TRUE(store.Save("rev", store::testing::vector_cert("custom-leaf")));
    // Takes the serial number from the stored chain, so the record written next names exactly this
    // certificate. ReadRecord can succeed and still hold no content, which is why both levels are
    // checked.
    auto chain = store.ReadRecord("rev", store::kChainFile);
    ASSERT_TRUE(chain && *chain);
    auto serial = x509::first_serial_hex(**chain);
    ASSERT_TRUE(serial);
    const store::RevokedRecord record{*serial, kNow + days(60), "superseded", 4, kNow};
    ASSERT_TRUE(store::WriteRevokedRecord(store, "rev", record));
    EXPECT_EQ(state_of("rev").revoked, record);
    // Overwrites the record with another serial number, so it no longer speaks of the stored
    // certificate and must be left out.
    ASSERT_TRUE(store::WriteRevokedRecord(store, "rev", {"1", kNow, "superseded", 4, kNow}));
    EXPECT_EQ(state_of("rev").revoked, std::nullopt);
    EXPECT_EQ(state_of("ok").revoked, std::nullopt);

    // A folder with no files counts as having no certificate, like a missing folder, and not as
    // incomplete.
    std::filesystem::create_directories(path("certs/empty"));
    EXPECT_EQ(state_of("empty").state, StoredState::kNoCertificate);
}

}  // namespace
}  // namespace certnook::service
