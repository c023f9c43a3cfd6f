// The etcd client against a real three-member etcd cluster on loopback: reads and writes,
// create-only txns, leases running out, watches and their compaction cancel, authentication
// with expiring tokens, and members (the leader too) lost under reads and guarded writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "crypto/encoding.h"
#include "etcd/client.h"
#include "etcd/codec.h"
#include "etcd/request_checks.h"
#include "support/etcd_cluster.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace certnook::etcd {
namespace {

using testing_support::EtcdCluster;
using std::chrono::steady_clock;

#ifndef _WIN32

std::unique_ptr<Client> client_for(std::vector<std::string> endpoints,
                                   const std::string& user = "",
                                   const std::string& password = "") {
    EtcdSettings s;
    s.endpoints = std::move(endpoints);
    s.username = user;
    s.password = password;
    auto c = Client::Create(s);
    // EXPECT is needed because gtest's fatal ASSERT macros return without a value and so don't
    // compile in a function that has a result. A failed Create is recorded and gives a null
    // pointer.
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
}

std::string b64(const std::string& text) { return crypto::base64_encode(text); }

// One cluster for the tests that leave it whole.
class EtcdClusterTest : public testing_support::SharedEtcdCluster<3> {
  protected:
    void SetUp() override {
        SharedEtcdCluster::SetUp();
        // A skip or fatal failure in the base SetUp ends only that function, so this one has to
        // ask before it touches cluster_.
        if (stopped()) return;
        client_ = client_for(cluster_->endpoints());
        ASSERT_TRUE(client_);
    }

    // Tests count what lies under prefix_, so no keys may be left there when one starts.
    std::unique_ptr<Client> client_;
};

TEST_F(EtcdClusterTest, PutRangeDelete) {
    // Nine bytes with a NUL, a byte that is invalid in UTF-8 and a line feed. The length is
    // explicit because of the leading NUL.
    std::string binary("\0\xff\n bytes", 9);
    auto first = client_->Put({prefix_ + "a", binary, 0});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    auto second = client_->Put({prefix_ + "b", "", 0});
    ASSERT_TRUE(second.has_value()) << second.error().message;
    // The revision belongs to the whole store and grows with each write, so a later put must
    // report a higher one even for another key.
    EXPECT_GT(*second, *first);

    auto one = client_->Get(prefix_ + "a");
    ASSERT_TRUE(one.has_value()) << one.error().message;
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ((*one)->value, binary);
    // On a key written once, both revisions are that of its only put and the version is 1.
    EXPECT_EQ((*one)->create_revision, *first);
    EXPECT_EQ((*one)->mod_revision, *first);
    EXPECT_EQ((*one)->version, 1);

    // etcd treats the end of a range as exclusive, so prefix_end has to sort after the last key
    // that starts with the prefix.
    auto all = client_->Range({prefix_, prefix_end(prefix_), 0, 0, false});
    ASSERT_TRUE(all.has_value()) << all.error().message;
    ASSERT_EQ(all->kvs.size(), 2u);
    EXPECT_EQ(all->kvs[1].key, prefix_ + "b");
    EXPECT_EQ(all->kvs[1].value, "");  // etcd leaves the empty value out
    EXPECT_GE(all->revision, *second);

    auto limited = client_->Range({prefix_, prefix_end(prefix_), 1, 0, true});
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(limited->kvs.size(), 1u);
    EXPECT_TRUE(limited->more);
    // The count covers every match and ignores the limit of 1, which is why it stays at 2 with one
    // key returned.
    EXPECT_EQ(limited->count, 2);
    EXPECT_EQ(limited->kvs[0].value, "");  // keys only

    auto deleted = client_->Delete({prefix_, prefix_end(prefix_)});
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(*deleted, 2);
    auto gone = client_->Get(prefix_ + "a");
    ASSERT_TRUE(gone.has_value());
    // A missing key isn't an error: the outer result succeeds and the optional inside is empty.
    EXPECT_FALSE(gone->has_value());
}

TEST_F(EtcdClusterTest, CreateOnlyTxnSucceedsOnceThenFails) {
    std::string lock = prefix_ + "lock";
    // A create revision of 0 means that the key doesn't exist, so the put runs for the first taker
    // only. The failure branch reads the key in the same txn, which tells a loser who holds the
    // lock without a second request.
    TxnRequest take{{Compare::CreateRevision(lock, 0)},
                    {PutRequest{lock, "instance-a", 0}},
                    {RangeRequest{lock, {}, 0, 0, false}}};
    auto won = client_->GuardedTxn(take);
    ASSERT_TRUE(won.has_value()) << won.error().message;
    EXPECT_TRUE(won->succeeded);
    EXPECT_FALSE(won->repeated);

    // Only the value changes, so reading "instance-a" back proves that the losing txn wrote
    // nothing.
    std::get<PutRequest>(take.success[0]).value = "instance-b";
    auto lost = client_->GuardedTxn(take);
    ASSERT_TRUE(lost.has_value()) << lost.error().message;
    EXPECT_FALSE(lost->succeeded);
    ASSERT_EQ(lost->responses.size(), 1u);
    ASSERT_EQ(lost->responses[0].range.kvs.size(), 1u);
    EXPECT_EQ(lost->responses[0].range.kvs[0].value, "instance-a");

    // A write fenced by the holder's create revision, and the entry's own mod revision.
    int64_t held = lost->responses[0].range.kvs[0].create_revision;
    // The first compare holds as long as the same holder keeps the lock. The second requires that
    // the entry doesn't exist yet; the put itself breaks it, so a repeated txn can't apply twice.
    TxnRequest write{{Compare::CreateRevision(lock, held), Compare::ModRevision(prefix_ + "e", 0)},
                     {PutRequest{prefix_ + "e", "v1", 0}},
                     {}};
    auto written = client_->GuardedTxn(write);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_TRUE(written->succeeded);
    auto again = client_->GuardedTxn(write);  // what a repeat after a lost answer would meet
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->succeeded);

    // A txn whose repeat could apply again is refused unsent; the plain call takes it.
    ASSERT_TRUE(client_->Put({prefix_ + "old", "x", 0}).has_value());
    // The only compare is on the lock, which this txn doesn't touch. It would still hold after the
    // txn had applied, so nothing would stop a second application.
    TxnRequest plain{{Compare::CreateRevision(lock, held)},
                     {PutRequest{prefix_ + "e", "v2", 0}, DeleteRequest{prefix_ + "old", {}}},
                     {}};
    auto refused = client_->GuardedTxn(plain);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::kRefused);
    auto applied = client_->Txn(plain);
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    EXPECT_TRUE(applied->succeeded);
    ASSERT_EQ(applied->responses.size(), 2u);
    EXPECT_EQ(applied->responses[0].kind, OperationResponse::Kind::kPut);
    EXPECT_EQ(applied->responses[1].kind, OperationResponse::Kind::kDelete);
    // One deleted key also shows that the refused attempt left "old" in place.
    EXPECT_EQ(applied->responses[1].deleted, 1);
}

TEST_F(EtcdClusterTest, WhatEtcdRefusesIsRefusedWithItsKind) {
    // Checked here before sending...
    TxnRequest twice{{}, {PutRequest{prefix_ + "k", "1", 0}, PutRequest{prefix_ + "k", "2", 0}}, {}};
    // Two puts of one key in the same txn have no defined winner, and etcd doesn't accept them
    // either.
    auto local = client_->Txn(twice);
    ASSERT_FALSE(local.has_value());
    EXPECT_EQ(local.error().kind, ErrorKind::kRefused);
    // The value alone takes up the whole limit, so key and encoding push the request over it.
    auto big = client_->Put({prefix_ + "big", std::string(kMaxRequestBytes, 'x'), 0});
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind, ErrorKind::kTooLarge);
    // ...and etcd's own answers keep their code.
    auto unknown_lease = client_->Put({prefix_ + "k", "v", 12345});
    ASSERT_FALSE(unknown_lease.has_value());
    EXPECT_EQ(unknown_lease.error().kind, ErrorKind::kNotFound);
    // gRPC code 5 is NOT_FOUND, which etcd's HTTP gateway reports as status 404. The error keeps
    // both numbers beside its kind.
    EXPECT_EQ(unknown_lease.error().grpc_code, 5);
    EXPECT_EQ(unknown_lease.error().http_status, 404);
}

TEST_F(EtcdClusterTest, LeaseKeptAliveThenLost) {
    auto lease = client_->GrantLease(2);
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    // The server decides the TTL and may grant more than was asked, so the test makes sure that it
    // really waits for a 2-second lease.
    EXPECT_EQ(lease->ttl, 2);
    std::string lock = prefix_ + "lock";
    auto put = client_->Put({lock, "me", lease->id});
    ASSERT_TRUE(put.has_value()) << put.error().message;
    auto alive = client_->KeepAlive(lease->id);
    ASSERT_TRUE(alive.has_value()) << alive.error().message;
    ASSERT_TRUE(alive->has_value());
    EXPECT_EQ(**alive, 2);

    // No more keepalives: the lease runs out and takes its key.
    auto until = steady_clock::now() + std::chrono::seconds(15);
    // Expiry isn't exact to the moment, so the test polls. The 15 seconds are only a bound that
    // turns a lease that stays alive into a failure and not a hang.
    for (;;) {
        auto held = client_->Get(lock);
        ASSERT_TRUE(held.has_value());
        if (!held->has_value()) break;
        ASSERT_LT(steady_clock::now(), until) << "the lease never ran out";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // A lost lease is a successful answer with an empty optional. That keeps "the lease is gone"
    // apart from "the server couldn't be reached", which would be an error.
    auto lost = client_->KeepAlive(lease->id);
    ASSERT_TRUE(lost.has_value()) << lost.error().message;
    EXPECT_FALSE(lost->has_value());
    EXPECT_TRUE(client_->RevokeLease(lease->id).has_value());  // gone already counts

    // Ten seconds are long enough that the key's absence right after the revoke can't be put down
    // to the lease running out.
    auto second = client_->GrantLease(10);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(client_->Put({lock, "me", second->id}).has_value());
    ASSERT_TRUE(client_->RevokeLease(second->id).has_value());
    auto after = client_->Get(lock);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());  // revoking deletes the lease's keys
    auto revoked = client_->KeepAlive(second->id);
    ASSERT_TRUE(revoked.has_value());
    EXPECT_FALSE(revoked->has_value());
}

TEST_F(EtcdClusterTest, WatchSeesPutsAndDeletesUntilStopped) {
    std::atomic<bool> stop{false};
    std::atomic<bool> created{false};
    std::vector<WatchEvent> events;
    std::mutex mutex;
    // Written by the watcher thread without a lock, so it may be read only after the join.
    EtcdResult<WatchEnd> end = WatchEnd{};
    std::thread watcher([&] {
        end = client_->Watch({prefix_, prefix_end(prefix_), 0, false},
                             [&](const WatchMessage& m) {
                                 // Start revision 0 means from now on, so the test waits for this
                                 // confirmation before it writes. A put made earlier could precede
                                 // the watch and never show up, leaving the count below three.
                                 if (m.created) created = true;
                                 std::lock_guard lock(mutex);
                                 events.insert(events.end(), m.events.begin(), m.events.end());
                                 // Returning true keeps the stream open, so here the stop flag is
                                 // what ends the watch.
                                 return true;
                             },
                             &stop);
    });
    while (!created) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Writes through the same client, beside the stream.
    ASSERT_TRUE(client_->Put({prefix_ + "x", "1", 0}).has_value());
    ASSERT_TRUE(client_->Delete({prefix_ + "x", {}}).has_value());
    // Events arrive in revision order, so if this key outside the range got through, it would be
    // the third event and take the place of "y".
    ASSERT_TRUE(client_->Put({"/elsewhere/" + prefix_, "1", 0}).has_value());
    ASSERT_TRUE(client_->Put({prefix_ + "y", "2", 0}).has_value());
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (events.size() >= 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    // After the join the events are read without the mutex, as no other thread uses them any
    // longer.
    watcher.join();
    ASSERT_TRUE(end.has_value()) << end.error().message;
    EXPECT_EQ(end->why, WatchEnd::Why::kStopped);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, WatchEvent::Type::kPut);
    EXPECT_EQ(events[0].kv.value, "1");
    EXPECT_EQ(events[1].type, WatchEvent::Type::kDelete);
    EXPECT_EQ(events[1].kv.key, prefix_ + "x");
    EXPECT_EQ(events[2].kv.key, prefix_ + "y");
}

TEST_F(EtcdClusterTest, AWatchFromACompactedRevisionEndsAsCompacted) {
    auto first = client_->Put({prefix_ + "a", "1", 0});
    ASSERT_TRUE(first.has_value());
    auto last = client_->Put({prefix_ + "a", "2", 0});
    ASSERT_TRUE(last.has_value());
    // Compacting at the second put discards the history before it: with revisions 10 and 11, a
    // watch can no longer start at 10 but can at 11. The revision is sent as a string, the JSON
    // form of 64-bit integers in protobuf.
    std::string compacted =
        cluster_->Post(0, "/v3/kv/compaction", "{\"revision\":\"" + std::to_string(*last) + "\"}");
    // Successful gateway answers carry a header object, so its absence means that the compaction
    // didn't happen.
    ASSERT_NE(compacted.find("header"), std::string::npos) << compacted;

    // The cap ends a watch that keeps delivering messages; it would then report kStopped and fail
    // the check below.
    int messages = 0;
    auto end = client_->Watch({prefix_, prefix_end(prefix_), *first, false},
                              [&](const WatchMessage&) { return ++messages < 100; });
    ASSERT_TRUE(end.has_value()) << end.error().message;
    EXPECT_EQ(end->why, WatchEnd::Why::kCompacted);
    EXPECT_EQ(end->compact_revision, *last);

    // From the compact revision on, the watch takes again and sees the newest value.
    std::string seen;
    auto resumed = client_->Watch({prefix_, prefix_end(prefix_), end->compact_revision, false},
                                  [&](const WatchMessage& m) {
                                      // One message may hold several events in revision order, so
                                      // the last one is the newest. The callback goes on until a
                                      // value has been seen, passing over messages without events.
                                      if (!m.events.empty()) seen = m.events.back().kv.value;
                                      return seen.empty();
                                  });
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
    EXPECT_EQ(resumed->why, WatchEnd::Why::kStopped);
    EXPECT_EQ(seen, "2");
}

TEST_F(EtcdClusterTest, UnreachableEndpointsAreSkipped) {
    // The first endpoint listens nowhere: reads and even plain writes (never sent there) go on.
    std::string dead = "http://127.0.0.1:" + std::to_string(EtcdCluster::free_port());
    // The dead address goes first, so the client meets it before any live member.
    std::vector<std::string> endpoints{dead};
    for (const auto& e : cluster_->endpoints()) endpoints.push_back(e);
    auto client = client_for(endpoints);
    auto put = client->Put({prefix_ + "k", "v", 0});
    ASSERT_TRUE(put.has_value()) << put.error().message;
    // The client stays with the member that answered, so later calls don't start at the dead
    // address again.
    EXPECT_EQ(client->endpoint(), cluster_->endpoint(0));

    auto none = client_for({dead});
    auto failed = none->Get(prefix_ + "k");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ErrorKind::kTransport);
    // With no endpoint left, the error names both the call and the address that was tried.
    EXPECT_NE(failed.error().message.find("etcd kv/range at " + dead),
              std::string::npos)
        << failed.error().message;
}

TEST_F(EtcdClusterTest, OnlyReadsAndGuardedWritesAreSentAgainAfterALostAnswer) {
    // The first endpoint takes connections and never answers: every request sent there is
    // one whose fate the client cannot know.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections for a listening socket even though accept is never called.
    // Connecting and sending therefore succeed and only the answer is missing, unlike a refused
    // connection, where the request surely never arrived.
    ASSERT_EQ(listen(silent, 16), 0);
    // The port was left at 0 for the system to choose, so the real one has to be read back.
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string hole = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // A client remembers the endpoint it moved on to, so each case needs a fresh one that starts
    // at the silent address.
    auto client_with = [&] {
        EtcdSettings s;
        s.endpoints = {hole, cluster_->endpoint(1)};
        // Bounds the wait for an answer that never comes.
        s.request_timeout = std::chrono::seconds(1);
        auto c = Client::Create(s);
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    };

    auto plain = client_with();
    auto put = plain->Put({prefix_ + "k", "once", 0});
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().kind, ErrorKind::kTransport);
    EXPECT_NE(put.error().message.find(hole), std::string::npos) << put.error().message;
    EXPECT_EQ(plain->endpoint(), cluster_->endpoint(1));  // the next call goes elsewhere
    // Read through the fixture's own client, which uses only real members, so it shows what the
    // cluster holds.
    auto absent = client_->Get(prefix_ + "k");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());  // not sent a second time

    auto guarded = client_with();
    auto txn = guarded->GuardedTxn(
        {{Compare::CreateRevision(prefix_ + "k", 0)}, {PutRequest{prefix_ + "k", "once", 0}}, {}});
    ASSERT_TRUE(txn.has_value()) << txn.error().message;
    EXPECT_TRUE(txn->succeeded);
    // The silent endpoint applied nothing, so the repeat still finds the key absent and succeeds.
    // The flag tells the caller that an earlier try was made whose outcome was unknown, which
    // matters when the compare fails instead.
    EXPECT_TRUE(txn->repeated);

    auto reader = client_with();
    // Reads change nothing, so they may be repeated without any guard.
    auto read = reader->Get(prefix_ + "k");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->value, "once");
    close(silent);
}

// Authentication: a user limited to one prefix, a token that expires after 2 idle seconds.
TEST(EtcdClusterAuth, TokensThatExpireAreRenewedOnce) {
    if (auto reason = EtcdCluster::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    // Authentication is switched on for a whole cluster, so this test can't share the one used by
    // the fixture.
    EtcdCluster cluster;
    ASSERT_EQ(cluster.Start(3, {"--auth-token-ttl", "2"}), "");
    std::string prefix = "/certnook/";
    auto ok = [&](const std::string& path, const std::string& body) {
        std::string answer = cluster.Post(0, path, body);
        EXPECT_NE(answer.find("header"), std::string::npos) << path << ": " << answer;
    };
    // etcd enables authentication only once a root user holding the root role exists, so these
    // three steps must come before the last call. Enabling comes at the end because these posts
    // carry no token and would be refused afterwards.
    ok("/v3/auth/user/add", R"({"name":"root","password":"root-pw"})");
    ok("/v3/auth/role/add", R"({"name":"root"})");
    ok("/v3/auth/user/grant", R"({"user":"root","role":"root"})");
    // The quotes in the password check that the client escapes it when it builds its own login
    // request.
    ok("/v3/auth/user/add", R"({"name":"certnook","password":"pw \"with\" quotes"})");
    ok("/v3/auth/role/add", R"({"name":"certnook"})");
    // Bounds are base64 here as for all keys in the gateway's JSON, and the end is exclusive, so
    // the role covers just the keys under the prefix.
    ok("/v3/auth/role/grant", "{\"name\":\"certnook\",\"perm\":{\"permType\":\"READWRITE\","
                              "\"key\":\"" + b64(prefix) + "\",\"range_end\":\"" +
                                  b64(prefix_end(prefix)) + "\"}}");
    ok("/v3/auth/user/grant", R"({"user":"certnook","role":"certnook"})");
    ok("/v3/auth/enable", "{}");

    auto anonymous = client_for(cluster.endpoints());
    auto refused = anonymous->Get(prefix + "a");
    ASSERT_FALSE(refused.has_value());
    // A request without a token is answered as an invalid argument and not as a denied permission,
    // which is kept for a known user outside its range.
    EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidArgument) << refused.error().message;

    auto wrong = client_for(cluster.endpoints(), "certnook", "not-the-password");
    auto denied = wrong->Get(prefix + "a");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_NE(denied.error().message.find("authentication failed"), std::string::npos);
    // Error messages may end up in logs, so the password must not appear in them.
    EXPECT_EQ(denied.error().message.find("not-the-password"), std::string::npos);

    auto client = client_for(cluster.endpoints(), "certnook", "pw \"with\" quotes");
    ASSERT_TRUE(client->Put({prefix + "a", "1", 0}).has_value());
    auto outside = client->Put({"/other/a", "1", 0});
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().kind, ErrorKind::kPermissionDenied) << outside.error().message;

    // Idle past the token's life: etcd answers 401 code 16, the client authenticates again.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // The pause of 3.5 seconds is well past the 2-second life of the token, so this read can
    // succeed only with a new one, fetched without the caller's help.
    auto later = client->Get(prefix + "a");
    ASSERT_TRUE(later.has_value()) << later.error().message;
    ASSERT_TRUE(later->has_value());
    EXPECT_EQ((*later)->value, "1");

    // A watch opened with an expired token is canceled by etcd; it opens again with a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    bool created = false;
    auto watched = client->Watch({prefix, prefix_end(prefix), 0, false},
                                 [&](const WatchMessage& m) {
                                     // The callback stops at its first message. Requiring a
                                     // creation notice there shows that the client handled the
                                     // cancel itself and passed on only the watch that etcd
                                     // accepted.
                                     created = created || m.created;
                                     return false;
                                 });
    ASSERT_TRUE(watched.has_value()) << watched.error().message;
    EXPECT_EQ(watched->why, WatchEnd::Why::kStopped);
    EXPECT_TRUE(created);
}

// Members lost under load: reads and guarded writes go on through the others.
TEST(EtcdClusterFaults, AFollowerThenTheLeaderLost) {
    if (auto reason = EtcdCluster::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    // Members get killed here, so the cluster belongs to this test alone.
    EtcdCluster cluster;
    ASSERT_EQ(cluster.Start(3), "");
    const std::string key = "/certnook/v1/entries/www/info.json";

    // The member the client talks to first is the one that goes.
    auto run_through = [&](int victim) {
        std::vector<std::string> endpoints{cluster.endpoint(victim)};
        for (int i = 0; i < cluster.size(); ++i)
            if (i != victim) endpoints.push_back(cluster.endpoint(i));
        auto client = client_for(endpoints);
        auto before = client->Get(key);
        ASSERT_TRUE(before.has_value()) << before.error().message;
        // Zero stands for a key that doesn't exist yet, which makes the first write of the first
        // run a create. The second run finds the key and continues from its current revision.
        int64_t mod = *before ? (*before)->mod_revision : 0;
        // A watch on the member that goes ends with an error, and the next one is elsewhere.
        std::atomic<bool> watching{false};
        EtcdResult<WatchEnd> broken = WatchEnd{};
        std::thread watcher([&] {
            broken = client->Watch({key, {}, 0, false}, [&](const WatchMessage&) {
                // Any message proves that the stream is open. The kill waits for it, so the watch
                // breaks midway and doesn't merely fail to connect.
                watching = true;
                return true;
            });
        });
        while (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cluster.Kill(victim);
        watcher.join();
        ASSERT_FALSE(broken.has_value());
        EXPECT_EQ(broken.error().kind, ErrorKind::kTransport) << broken.error().message;
        for (int n = 0; n < 20; ++n) {
            // Each write is guarded by the revision of the one before, so it applies at most once
            // however often it is sent.
            TxnRequest write{{Compare::ModRevision(key, mod)},
                             {PutRequest{key, "write " + std::to_string(n), 0}},
                             {RangeRequest{key, {}, 0, 0, false}}};
            auto r = client->GuardedTxn(write);
            ASSERT_TRUE(r.has_value()) << "write " << n << ": " << r.error().message;
            auto now = client->Get(key);
            ASSERT_TRUE(now.has_value()) << "read " << n << ": " << now.error().message;
            ASSERT_TRUE(now->has_value());
            // A repeat whose first try applied fails its compare: the value read tells.
            if (!r->succeeded) {
                // Say the key is at revision 40 and a write applies as 41, but its answer is lost.
                // The repeat still compares with 40 and fails, though the value is already there.
                // A failed compare is therefore acceptable only with the repeated flag and this
                // write's own value.
                ASSERT_TRUE(r->repeated) << "write " << n << " lost its compare";
                ASSERT_EQ((*now)->value, "write " + std::to_string(n));
            }
            EXPECT_EQ((*now)->value, "write " + std::to_string(n));
            // The next guard comes from the read and not from the txn's answer, as a failed repeat
            // doesn't report the revision of the write that applied.
            mod = (*now)->mod_revision;
        }
        EXPECT_NE(client->endpoint(), cluster.endpoint(victim));
        std::string last;
        // The start revision is inclusive, so watching from the last write's own revision delivers
        // that write again and the callback can stop.
        auto resumed = client->Watch({key, {}, mod, false}, [&](const WatchMessage& m) {
            if (!m.events.empty()) last = m.events.back().kv.value;
            return last.empty();
        });
        ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
        EXPECT_EQ(last, "write 19");
    };

    int leader = cluster.Leader();
    ASSERT_GE(leader, 0);
    // The modulo wraps around: with leader 2 of three members, the follower is member 0.
    int follower = (leader + 1) % cluster.size();
    run_through(follower);
    // Three members need two for a majority, so the follower must be back before the leader goes;
    // with both down, no write could succeed.
    ASSERT_TRUE(cluster.Restart(follower)) << cluster.log(follower);
    // Asked again because leadership may have moved during the first run.
    leader = cluster.Leader();
    ASSERT_GE(leader, 0);
    run_through(leader);
}

// TLS to etcd with a client certificate, set up the way the service reads it: the
// CERTNOOK_ETCD_* settings name the files.
class EtcdClusterTls : public testing_support::ScratchDir {};

TEST_F(EtcdClusterTls, ClientCertificatesFromTheSettings) {
    if (auto reason = EtcdCluster::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    // A CA, a server certificate for 127.0.0.1 and a client one without a Common Name (the
    // gateway refuses one when authentication is on). The gateway reaches its own member with
    // the server's certificate, so that one serves client authentication too.
    write("server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n");
    write("client.ext", "extendedKeyUsage=clientAuth\n");
    const std::string d = root_.string() + "/";
    // With -nodes the private keys are stored unencrypted, so neither openssl nor the client needs
    // a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // The order matters: signing needs the CA's key and certificate, and each request must exist
    // before it is signed.
    for (const std::string& command : {
             "openssl req -x509" + ec + " -keyout " + d + "ca.key -out " + d +
                 "ca.pem -subj /CN=certnook-test-ca -days 2",
             "openssl req" + ec + " -keyout " + d + "server.key -out " + d +
                 "server.csr -subj /CN=127.0.0.1",
             "openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
                 "ca.key -CAcreateserial -days 2 -extfile " + d + "server.ext -out " + d +
                 "server.pem",
             "openssl req" + ec + " -keyout " + d + "client.key -out " + d +
                 "client.csr -subj /O=certnook",
             "openssl x509 -req -in " + d + "client.csr -CA " + d + "ca.pem -CAkey " + d +
                 "ca.key -CAcreateserial -days 2 -extfile " + d + "client.ext -out " + d +
                 "client.pem",
         }) {
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
    testing_support::ScopedEnv env;
    env.set("CERTNOOK_ETCD_CA_CERTIFICATES", path("ca.pem"));
    env.set("CERTNOOK_ETCD_CLIENT_CERT", path("client.pem"));
    env.set("CERTNOOK_ETCD_CLIENT_KEY", path("client.key"));
    // Cleared so that values from the developer's own environment can't reach the settings under
    // test.
    for (const char* v : {"CERTNOOK_ETCD_ENDPOINTS", "CERTNOOK_ETCD_USERNAME",
                          "CERTNOOK_ETCD_PASSWORD", "CERTNOOK_ETCD_PREFIX",
                          "CERTNOOK_ETCD_LEASE_TTL"})
        env.unset(v);
    auto settings = etcd_settings_from_env();
    ASSERT_TRUE(settings.has_value()) << settings.error().message;

    EtcdCluster cluster;
    // The cluster helper gets the client's TLS settings as well, since this server turns away
    // connections without a client certificate.
    ASSERT_EQ(cluster.Start(1,
                            {"--cert-file", path("server.pem"), "--key-file", path("server.key"),
                             "--trusted-ca-file", path("ca.pem"), "--client-cert-auth"},
                            &settings->http),
              "");
    // The settings are read before the cluster starts, because Start needs their TLS part, so the
    // real addresses can be filled in only now.
    settings->endpoints = cluster.endpoints();
    auto client = Client::Create(*settings);
    ASSERT_TRUE(client.has_value());
    auto put = (*client)->Put({"/certnook/k", "over TLS", 0});
    ASSERT_TRUE(put.has_value()) << put.error().message;
    auto read = (*client)->Get("/certnook/k");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->value, "over TLS");

    // Without the client certificate the handshake fails; without the CA, the server's
    // certificate is not trusted.
    EtcdSettings anonymous = *settings;
    anonymous.http.client_cert_pem.clear();
    anonymous.http.client_key_pem.clear();
    EtcdSettings untrusting = *settings;
    // The client certificate stays in this copy, so each of the two variants lacks exactly one
    // side of the mutual check.
    untrusting.http.roots.clear();
    for (const EtcdSettings* s : {&anonymous, &untrusting}) {
        auto other = Client::Create(*s);
        // Create succeeds even with settings the server won't accept; the failure shows only at
        // the first request.
        ASSERT_TRUE(other.has_value());
        auto refused = (*other)->Get("/certnook/k");
        ASSERT_FALSE(refused.has_value());
        // No HTTP answer ever arrives, so the error has the transport kind and not one derived
        // from an etcd code.
        EXPECT_EQ(refused.error().kind, ErrorKind::kTransport) << refused.error().message;
    }
}

#else

// Keeps one test in the Windows build, so the run reports the reason for skipping and not just an
// absence of tests.
TEST(EtcdCluster, Skipped) { GTEST_SKIP() << EtcdCluster::skip_reason(); }

#endif

}  // namespace
}  // namespace certnook::etcd
