/*
 * Checks how long a failed attempt holds back the next one, using both the outcomes reported to
 * FailureHold::Ended and the last attempt kept in the store. Each case feeds in none or one of
 * these, or both, then asks HeldUntil at noon with a period of one hour. The later outcome
 * decides: a failure holds until one hour after it happened, a success holds nothing.
 */
#include "service/failure_hold.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/folder_store.h"
#include "store/last_attempt.h"
#include "store_fixture.h"

namespace certnook::service {
namespace {

using namespace std::chrono;

const sys_seconds kNoon{sys_days{2026y / December / 15} + hours(12)};

class FailureHoldTest : public store::testing::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        // "kept" has a folder (a last attempt can be kept); "first" has none yet.
        std::filesystem::create_directories(path("certs/kept"));
    }
};

// What this process saw and what the store kept, against when a refresh asks.
TEST_F(FailureHoldTest, TheLatestOutcomeHoldsAFailureForOnePeriod) {
    struct Case {
        const char* what;
        const char* name;
        // The flags of the two pairs have opposite senses: false means success here but failure in
        // kept.
        std::optional<std::pair<seconds, bool>> own;   // (ago, failed)
        std::optional<std::pair<seconds, bool>> kept;  // (ago, ok)
        std::optional<sys_seconds> held_until;
    } cases[] = {
        {"nothing known", "first", std::nullopt, std::nullopt, std::nullopt},
        {"a first issuance failed here", "first", std::pair{minutes(10), true}, std::nullopt,
         kNoon + minutes(50)},
        {"its hold has ended", "first", std::pair{minutes(61), true}, std::nullopt,
         std::nullopt},
        {"a success came after", "kept", std::pair{minutes(5), false},
         std::pair{minutes(10), false}, std::nullopt},
        {"another instance failed later", "kept", std::pair{minutes(20), false},
         std::pair{minutes(10), false}, kNoon + minutes(50)},
        {"kept from before a restart", "kept", std::nullopt, std::pair{minutes(30), false},
         kNoon + minutes(30)},
        {"kept success", "kept", std::nullopt, std::pair{minutes(1), true}, std::nullopt},
    };
    for (const Case& c : cases) {
        // A record left by the previous case would count as a kept outcome in this one.
        std::filesystem::remove(path("certs/kept/last-attempt.json"));
        store::FolderStore store(path("certs"));
        FailureHold hold(store, hours(1));
        if (c.own)
            hold.Ended(c.name, c.own->second ? Status(fail("zone unknown")) : Status{},
                       kNoon - c.own->first);
        if (c.kept) {
            ASSERT_TRUE(store::RecordLastAttempt(
                store, c.name,
                store::LastAttempt{kNoon - c.kept->first, c.kept->second,
                                   c.kept->second ? "" : "validation failed", std::nullopt}))
                << c.what;
        }
        // With a success here at 11:40 and a kept failure at 11:50, the failure is later and holds
        // until 12:50.
        EXPECT_EQ(hold.HeldUntil(c.name, kNoon), c.held_until) << c.what;
    }
}

}  // namespace
}  // namespace certnook::service
