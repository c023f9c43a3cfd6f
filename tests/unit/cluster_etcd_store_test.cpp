// The store in etcd against a real three-member cluster on loopback: the same bytes as the
// folder store, saves seen by another instance, records and shared files, claims between
// instances, fenced saves, and readers that never see a chain and a key of two issuances.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cluster/etcd_store.h"
#include "etcd/client.h"
#include "etcd/codec.h"
#include "store/folder_store.h"
#include "store/issuance_record.h"
#include "store/renewal_record.h"
#include "store_fixture.h"
#include "crypto/encoding.h"
#include "log/capture.h"
#include "service/claimed_issuance.h"
#include "store/last_attempt.h"
#include "support/etcd_cluster.h"
#include "support/eventually.h"
#include "support/fault_proxy.h"

namespace certnook::cluster {
namespace {

using testing_support::EtcdCluster;
using store::testing::vector_cert;
using namespace std::chrono_literals;

#ifndef _WIN32

using testing_support::eventually;

bool same(const store::EntryFiles& a, const store::EntryFiles& b) {
    return a.fullchain == b.fullchain && a.privkey == b.privkey && a.info == b.info;
}

// One cluster for the suite, a prefix of its own per test, and a folder for comparisons.
class ClusterEtcdStore
    : public testing_support::SharedEtcdCluster<3, store::testing::ScratchDir> {
  protected:
    void SetUp() override {
        SharedEtcdCluster::SetUp();
        if (stopped()) return;
        settings_.endpoints = cluster_->endpoints();
        settings_.prefix = prefix_;
        settings_.lease_ttl_seconds = 5;
        auto c = etcd::Client::Create(settings_);
        ASSERT_TRUE(c.has_value());
        raw_ = std::move(*c);
    }

    std::unique_ptr<EtcdStore> open() {
        auto s = EtcdStore::Open(settings_);
        EXPECT_TRUE(s.has_value()) << s.error().message;
        return s ? std::move(*s) : nullptr;
    }

    // The value of a key as etcd holds it, nullopt when absent.
    std::optional<std::string> raw(const std::string& key) {
        auto kv = raw_->Get(settings_.prefix + key);
        EXPECT_TRUE(kv.has_value()) << kv.error().message;
        if (!kv || !*kv) return std::nullopt;
        return (**kv).value;
    }
    int64_t raw_count(const std::string& key_prefix) {
        std::string from = settings_.prefix + key_prefix;
        auto r = raw_->Range({from, etcd::prefix_end(from), 0, 0, true});
        EXPECT_TRUE(r.has_value());
        return r ? static_cast<int64_t>(r->kvs.size()) : -1;
    }

    // A store that reaches etcd only through `proxy` (in front of member 0).
    std::unique_ptr<EtcdStore> open_through(const testing_support::FaultProxy& proxy) {
        etcd::EtcdSettings s = settings_;
        s.endpoints = {proxy.url()};
        auto store = EtcdStore::Open(s);
        EXPECT_TRUE(store.has_value()) << store.error().message;
        return store ? std::move(*store) : nullptr;
    }
    static int port_of(const std::string& endpoint) {
        return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    }

    etcd::EtcdSettings settings_;
    std::unique_ptr<etcd::Client> raw_;
};

using Action = testing_support::FaultProxy::Action;

// A rule that fails the next `times` range requests whose body has `marker`, and lets every
// other request through.
struct FailRanges {
    std::shared_ptr<std::atomic<int>> left = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> failed = std::make_shared<std::atomic<int>>(0);
    testing_support::FaultProxy::Rule rule(std::function<bool(const std::string&)> marker) const {
        return [left = left, failed = failed, marker = std::move(marker)](
                   const std::string& head, const std::string& body) {
            if (head.find("/v3/kv/range") == std::string::npos || !marker(body) || *left <= 0)
                return Action::kForward;
            --*left;
            ++*failed;
            return Action::kFail;
        };
    }
};

TEST_F(ClusterEtcdStore, SavesTheBytesTheFolderStoreWrites) {
    auto etcd_store = open();
    ASSERT_TRUE(etcd_store);
    store::FolderStore folder(path("certs"));
    for (const char* vector : {"custom-leaf", "custom-plain"}) {
        SCOPED_TRACE(vector);
        store::IssuedCert cert = vector_cert(vector);
        ASSERT_TRUE(folder.Save("a.example", cert));
        auto saved = etcd_store->Save("a.example", cert);
        ASSERT_TRUE(saved) << saved.error().message;

        auto files = etcd_store->Read("a.example");
        ASSERT_TRUE(files.has_value());
        EXPECT_EQ(files->fullchain, read("certs/a.example/fullchain.pem"));
        EXPECT_EQ(files->privkey, read("certs/a.example/privkey.pem"));
        EXPECT_EQ(files->info, read("certs/a.example/info.json"));
        EXPECT_EQ(files->fullchain, cert.chain_pem);
        // What etcd holds is those bytes too, not only the copy in memory.
        EXPECT_EQ(raw("v1/entries/a.example/fullchain.pem"), files->fullchain);
        EXPECT_EQ(raw("v1/entries/a.example/privkey.pem"), files->privkey);
        EXPECT_EQ(raw("v1/entries/a.example/info.json"), files->info);
    }
    // One issuance line per save, as the folder store keeps them.
    auto in_etcd = raw("v1/entries/a.example/issuances.txt");
    ASSERT_TRUE(in_etcd);
    auto times = store::ParseIssuances(*in_etcd);
    auto folder_times = store::ParseIssuances(read("certs/a.example/issuances.txt"));
    ASSERT_EQ(times.size(), 2u) << *in_etcd;
    ASSERT_EQ(folder_times.size(), 2u);
    EXPECT_LE(std::chrono::abs(times[1] - folder_times[1]), 5s);
    EXPECT_EQ(etcd_store->EntryNames().value(), std::vector<std::string>{"a.example"});
}

TEST_F(ClusterEtcdStore, AnotherInstanceSeesASaveSoon) {
    auto writer = open();
    auto reader = open();
    ASSERT_TRUE(writer && reader);
    EXPECT_FALSE(reader->Read("b.example").has_value());
    ASSERT_TRUE(writer->Save("b.example", vector_cert("custom-leaf")));
    ASSERT_TRUE(eventually([&] { return reader->Read("b.example").has_value(); }));
    store::EntryStamp before = reader->Stamp("b.example");
    EXPECT_TRUE(before.matches(reader->Stamp("b.example")));

    store::IssuedCert next = vector_cert("custom-plain");
    ASSERT_TRUE(writer->Save("b.example", next));
    ASSERT_TRUE(eventually([&] { return !before.matches(reader->Stamp("b.example")); }));
    auto files = reader->Read("b.example");
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->fullchain, next.chain_pem);
    EXPECT_EQ(files->privkey, next.private_key_pem);
    EXPECT_TRUE(same(*files, *writer->Read("b.example")));

    // A store opened afterwards reads it at open.
    auto late = open();
    ASSERT_TRUE(late);
    EXPECT_TRUE(same(*late->Read("b.example"), *files));
}

TEST_F(ClusterEtcdStore, RecordsGoOnlyIntoAnEntryThatExists) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    const char* file = store::kRenewalRecordFile;
    ASSERT_TRUE(a->WriteRecord("c.example", file, "{\"x\":1}"));
    EXPECT_EQ(raw_count("v1/entries/c.example/"), 0) << "a record made an entry";
    EXPECT_EQ(a->ReadRecord("c.example", file).value(), std::nullopt);
    EXPECT_FALSE(a->Read("c.example").has_value());
    EXPECT_TRUE(a->EntryNames().value().empty());

    ASSERT_TRUE(a->Save("c.example", vector_cert("custom-leaf")));
    ASSERT_TRUE(a->WriteRecord("c.example", file, "{\"x\":2}"));
    EXPECT_EQ(a->ReadRecord("c.example", file).value(), "{\"x\":2}");
    EXPECT_EQ(raw("v1/entries/c.example/renewal.json"), "{\"x\":2}");
    EXPECT_TRUE(eventually([&] { return b->ReadRecord("c.example", file).value() == "{\"x\":2}"; }));
    EXPECT_TRUE(a->HasFile("c.example", file));

    ASSERT_TRUE(b->RemoveRecord("c.example", file));
    EXPECT_EQ(b->ReadRecord("c.example", file).value(), std::nullopt);
    EXPECT_EQ(raw("v1/entries/c.example/renewal.json"), std::nullopt);
    EXPECT_TRUE(eventually([&] { return !a->HasFile("c.example", file); }));
    // The entry itself stays whole.
    EXPECT_TRUE(a->Read("c.example").has_value());
    EXPECT_TRUE(b->Read("c.example").has_value());
}

TEST_F(ClusterEtcdStore, SharedFilesAreCreatedOnce) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    const std::string path = ".acme-accounts/abc.json";
    EXPECT_EQ(a->ReadShared(path).value(), std::nullopt);
    ASSERT_TRUE(a->WriteShared(path, "first"));
    EXPECT_TRUE(a->WriteShared(path, "first")) << "the same text again is the one kept";
    auto other = b->WriteShared(path, "second");
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().message.find("kept already"), std::string::npos)
        << other.error().message;
    EXPECT_EQ(b->ReadShared(path).value(), "first");
    EXPECT_EQ(raw("v1/shared/" + path), "first");
}

TEST_F(ClusterEtcdStore, ASharedFileIsReplacedOnlyOverTheOneRead) {
    auto a = open();
    auto b = open();
    auto c = open();
    ASSERT_TRUE(a && b && c);
    const std::string path = ".acme-accounts/refused.json";
    ASSERT_TRUE(a->WriteShared(path, "first"));
    // Both read the first (a CA refused it) and replace it: the one that comes first wins.
    ASSERT_EQ(b->ReadShared(path).value(), "first");
    ASSERT_EQ(c->ReadShared(path).value(), "first");
    ASSERT_TRUE(b->WriteShared(path, "second"));
    auto late = c->WriteShared(path, "third");
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().message.find("kept already"), std::string::npos)
        << late.error().message;
    EXPECT_EQ(raw("v1/shared/" + path), "second");
    // Once it has read the second, its successor replaces that one.
    ASSERT_EQ(c->ReadShared(path).value(), "second");
    EXPECT_TRUE(c->WriteShared(path, "third"));
    EXPECT_EQ(raw("v1/shared/" + path), "third");
    // A store that never read it only creates (a copy into a store that has one fails).
    EXPECT_FALSE(open()->WriteShared(path, "fourth"));
    EXPECT_EQ(raw("v1/shared/" + path), "third");
}

// The watch breaks; a save comes from another instance meanwhile; the full load that follows
// the next list fails: the copy is loaded again before the store counts as following, and the
// save shows.
TEST_F(ClusterEtcdStore, AFailedReloadIsTriedAgainAndTheSaveInTheGapShows) {
    testing_support::FaultProxy proxy(port_of(cluster_->endpoint(0)));
    auto a = open_through(proxy);
    auto b = open();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(eventually([&] { return a->following(); }));

    proxy.Refuse(true);
    proxy.Cut();
    ASSERT_TRUE(eventually([&] { return !a->following(); }));
    store::IssuedCert gap = vector_cert("custom-leaf");
    ASSERT_TRUE(b->Save("gap.example", gap));
    // The full load pages (a limit) and lists values; the follower's own list keys only.
    FailRanges load_fails;
    *load_fails.left = 3;  // every try of one call
    // (The clients' load pages too: it is told apart by its key.)
    const std::string entries_key = crypto::base64_encode(settings_.prefix + "v1/entries/");
    proxy.SetRule(load_fails.rule([entries_key](const std::string& body) {
        return body.find("\"limit\"") != std::string::npos &&
               body.find("keys_only") == std::string::npos &&
               body.find(entries_key) != std::string::npos;
    }));
    proxy.Refuse(false);
    ASSERT_TRUE(eventually([&] { return *load_fails.failed >= 3; }));
    EXPECT_TRUE(eventually([&] { return a->Read("gap.example").has_value(); }))
        << "the save made while the watch was down never reached the copy";
    EXPECT_TRUE(eventually([&] { return a->following(); }));
    auto files = a->Read("gap.example");
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->fullchain, gap.chain_pem);
}

// The claim is taken but the entry cannot be read again: the caller would judge the entry on
// an old copy, so the claim is refused and given back.
TEST_F(ClusterEtcdStore, AClaimWhoseEntryCannotBeReadAgainIsGivenBack) {
    testing_support::FaultProxy proxy(port_of(cluster_->endpoint(0)));
    auto a = open_through(proxy);
    auto b = open();
    ASSERT_TRUE(a && b);
    const std::string entry_key =
        crypto::base64_encode(settings_.prefix + "v1/entries/e.example/");
    const std::string lock_key = crypto::base64_encode(settings_.prefix + "v1/locks/e.example");
    FailRanges reads_fail;
    std::atomic<int> reads{0};
    auto fail_reads = reads_fail.rule([&](const std::string& body) {
        return body.find(entry_key) != std::string::npos;
    });
    // Once the lock's txn has passed, every try of the next read of the entry fails.
    proxy.SetRule([&, left = reads_fail.left](const std::string& head, const std::string& body) {
        if (head.find("/v3/kv/txn") != std::string::npos &&
            body.find(lock_key) != std::string::npos && *left == 0 && reads_fail.failed->load() == 0)
            *left = 3;
        if (head.find("/v3/kv/range") != std::string::npos &&
            body.find(entry_key) != std::string::npos)
            ++reads;
        return fail_reads(head, body);
    });
    // The stores' watches go on through the proxy until the stores end, after the locals the rule
    // looks at: from the test's end on it forwards everything.
    struct ForwardAtEnd {
        testing_support::FaultProxy& proxy;
        ~ForwardAtEnd() { proxy.SetRule({}); }
    } forward_at_end{proxy};
    ASSERT_TRUE(b->Save("e.example", vector_cert("custom-leaf")));
    // The watch's reads of the save (one per key written) are over first.
    ASSERT_TRUE(eventually([&] { return reads.load() >= 4 && a->Read("e.example").has_value(); }));
    auto claimed = a->Claim("e.example");
    EXPECT_EQ(reads_fail.failed->load(), 3);
    ASSERT_FALSE(claimed.has_value()) << "claimed on a copy that could not be read again";
    EXPECT_NE(claimed.error().message.find("read again"), std::string::npos)
        << claimed.error().message;
    EXPECT_EQ(raw("v1/locks/e.example"), std::nullopt) << "the lock was kept";
    auto other = b->Claim("e.example");
    ASSERT_TRUE(other.has_value()) << other.error().message;
    EXPECT_TRUE(other->claim);
}

// A refresh here waits for the instance that holds the entry; that instance's clock is a
// minute behind this one's. Its result is recognised by the store's revision, not by a
// comparison of the two clocks.
TEST_F(ClusterEtcdStore, AWaiterTakesTheHoldersResultWhateverTheHoldersClock) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->Save("w.example", vector_cert("custom-leaf")));
    ASSERT_TRUE(eventually([&] { return b->Read("w.example").has_value(); }));
    auto held = a->Claim("w.example");
    ASSERT_TRUE(held && held->claim);

    log::LogCapture capture;
    std::atomic<int> issued_here{0};
    std::optional<Status> outcome;
    config::Domain domain;
    domain.Name = "w.example";
    std::thread waiter([&] {
        auto refresh = service::ClaimedIssuance(
            *b,
            [&](const config::Domain&) -> Status {
                ++issued_here;
                return {};
            },
            service::WhenHeld::kWaitForResult, 20s);
        outcome = refresh(domain);
    });
    bool waiting = eventually([&] {
        return capture.text().find("waiting for its result") != std::string::npos;
    });
    auto behind = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                  std::chrono::seconds(60);
    EXPECT_TRUE(store::RecordLastAttempt(*a, "w.example", {behind, true, "", std::nullopt}));
    held->claim.reset();
    waiter.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(issued_here.load(), 0);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome) << outcome->error().message;
}

TEST_F(ClusterEtcdStore, OneClaimAtATimeAndTheOtherCannotSave) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    store::IssuedCert first = vector_cert("custom-leaf");
    ASSERT_TRUE(a->Save("d.example", first));
    ASSERT_TRUE(eventually([&] { return b->Read("d.example").has_value(); }));

    auto won = a->Claim("d.example");
    ASSERT_TRUE(won.has_value()) << won.error().message;
    ASSERT_TRUE(won->claim);
    EXPECT_TRUE(won->claim->held());
    auto lost = b->Claim("d.example");
    ASSERT_TRUE(lost.has_value()) << lost.error().message;
    EXPECT_FALSE(lost->claim);
    EXPECT_FALSE(lost->holder.empty());
    EXPECT_EQ(raw("v1/locks/d.example"), lost->holder);

    auto refused = b->Save("d.example", vector_cert("custom-plain"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("being issued by"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(raw("v1/entries/d.example/fullchain.pem"), first.chain_pem);
    EXPECT_EQ(b->Read("d.example")->fullchain, first.chain_pem);
    EXPECT_EQ(store::ParseIssuances(*raw("v1/entries/d.example/issuances.txt")).size(), 1u);

    // The holder saves under its claim; once it lets go, the other can claim.
    store::IssuedCert second = vector_cert("custom-plain");
    ASSERT_TRUE(a->Save("d.example", second));
    won->claim.reset();
    EXPECT_EQ(raw("v1/locks/d.example"), std::nullopt);
    auto next = b->Claim("d.example");
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->claim);
    b->WaitReleased("d.example", 0s);
    EXPECT_EQ(b->Read("d.example")->fullchain, second.chain_pem);
}

TEST_F(ClusterEtcdStore, AClaimTakenOverCannotSave) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    store::IssuedCert first = vector_cert("custom-leaf");
    ASSERT_TRUE(a->Save("e.example", first));
    auto old = a->Claim("e.example");
    ASSERT_TRUE(old.has_value() && old->claim);

    // As if a's lease ran out: its lock goes and b takes the entry.
    ASSERT_TRUE(raw_->Delete({settings_.prefix + "v1/locks/e.example", {}}).has_value());
    auto taken = b->Claim("e.example");
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    ASSERT_TRUE(taken->claim);

    auto stale = a->Save("e.example", vector_cert("custom-plain"));
    ASSERT_FALSE(stale) << "a save under a lock taken over went through";
    EXPECT_EQ(raw("v1/entries/e.example/fullchain.pem"), first.chain_pem);
    EXPECT_EQ(raw("v1/entries/e.example/privkey.pem"), first.private_key_pem);
    EXPECT_EQ(store::ParseIssuances(*raw("v1/entries/e.example/issuances.txt")).size(), 1u);
    EXPECT_EQ(a->Read("e.example")->fullchain, first.chain_pem);
    EXPECT_NE(raw("v1/locks/e.example"), std::nullopt) << "b's lock must stay";

    // The new holder saves; the stale claim going does not take b's lock with it.
    old->claim.reset();
    EXPECT_NE(raw("v1/locks/e.example"), std::nullopt);
    store::IssuedCert second = vector_cert("custom-plain");
    auto saved = b->Save("e.example", second);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(raw("v1/entries/e.example/fullchain.pem"), second.chain_pem);
}

TEST_F(ClusterEtcdStore, ReadersNeverSeeChainAndKeyOfTwoIssuances) {
    auto writer = open();
    auto reader = open();
    ASSERT_TRUE(writer && reader);
    const store::IssuedCert generations[2] = {vector_cert("custom-leaf"),
                                              vector_cert("custom-plain")};
    ASSERT_TRUE(writer->Save("f.example", generations[0]));
    ASSERT_TRUE(eventually([&] { return reader->Read("f.example").has_value(); }));
    auto generation_of = [&](const std::string& text, std::string store::IssuedCert::*file) {
        for (int g : {0, 1})
            if (text == generations[g].*file) return g;
        return -1;
    };

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, mixed{0}, missing{0};
    auto check = [&](const EtcdStore& store) {
        while (!done) {
            auto files = store.Read("f.example");
            if (!files) {
                ++missing;
                continue;
            }
            int chain = generation_of(files->fullchain, &store::IssuedCert::chain_pem);
            int key = generation_of(files->privkey, &store::IssuedCert::private_key_pem);
            if (chain < 0 || chain != key) ++mixed;
            ++reads;
        }
    };
    std::thread same(check, std::cref(*writer));
    std::thread other(check, std::cref(*reader));
    int saves = 0;
    for (int i = 1; i <= 60; ++i) {
        auto saved = writer->Save("f.example", generations[i % 2]);
        ASSERT_TRUE(saved) << saved.error().message;
        ++saves;
    }
    // The other instance catches up with the last save before the readers stop.
    EXPECT_TRUE(eventually([&] {
        return reader->Read("f.example")->fullchain == generations[0].chain_pem;
    }));
    done = true;
    same.join();
    other.join();
    EXPECT_EQ(saves, 60);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(missing.load(), 0);
}

// The clients: kept under their own keys, served from memory, and a change made through one
// instance is seen by another's ClientTexts and ClientsVersion without a restart.
TEST_F(ClusterEtcdStore, ClientsFollowEveryInstance) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(b->ClientTexts()->empty());
    const uint64_t before = b->ClientsVersion();

    ASSERT_TRUE(a->WriteClientText("web1", "{\"v\":1}"));
    ASSERT_TRUE(a->WriteInventoryText("web1", "{\"inv\":1}"));
    EXPECT_EQ(raw("v1/clients/web1"), "{\"v\":1}");
    EXPECT_EQ(raw("v1/client-inventory/web1"), "{\"inv\":1}");
    EXPECT_EQ(a->ClientTexts()->at("web1"), "{\"v\":1}");  // the writer sees it at once
    ASSERT_TRUE(eventually([&] {
        auto texts = b->ClientTexts();
        return b->ClientsVersion() != before && texts && texts->contains("web1");
    }));
    EXPECT_EQ(b->ClientTexts()->at("web1"), "{\"v\":1}");
    EXPECT_EQ(*b->InventoryTexts(), (std::map<std::string, std::string>{{"web1", "{\"inv\":1}"}}));

    uint64_t seen = b->ClientsVersion();
    ASSERT_TRUE(a->WriteClientText("web1", "{\"v\":2}"));
    ASSERT_TRUE(eventually([&] {
        return b->ClientsVersion() != seen && b->ClientTexts()->at("web1") == "{\"v\":2}";
    }));

    // A removal takes the inventory with it, and reaches the other instance.
    seen = b->ClientsVersion();
    ASSERT_TRUE(a->RemoveClientText("web1"));
    EXPECT_FALSE(raw("v1/clients/web1"));
    EXPECT_FALSE(raw("v1/client-inventory/web1"));
    EXPECT_TRUE(a->ClientTexts()->empty());
    ASSERT_TRUE(eventually([&] { return b->ClientsVersion() != seen && b->ClientTexts()->empty(); }));

    // Clients are no entries, and names with a path in them are refused unwritten.
    EXPECT_TRUE(a->EntryNames()->empty());
    EXPECT_FALSE(a->WriteClientText("../entries/x", "{}"));
    EXPECT_FALSE(a->WriteInventoryText("a/b", "{}"));
    EXPECT_EQ(raw_count("v1/"), 0);

    // A fresh instance loads what is there at its start.
    ASSERT_TRUE(a->WriteClientText("web2", "{}"));
    auto c = open();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->ClientTexts()->contains("web2"));
}

#else
TEST(ClusterEtcdStore, SkippedOnWindows) { GTEST_SKIP() << EtcdCluster::skip_reason(); }
#endif

}  // namespace
}  // namespace certnook::cluster
