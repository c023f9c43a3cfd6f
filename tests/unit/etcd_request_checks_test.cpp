// What etcd would refuse, refused here first; and which txns may be sent again.
#include <gtest/gtest.h>

#include "etcd/request_checks.h"

namespace certnook::etcd {
namespace {

// Gives n puts of the distinct keys k0 to k(n-1), so a branch built to test the count is never
// refused for a repeated key.
std::vector<Operation> puts(size_t n) {
    std::vector<Operation> ops;
    for (size_t i = 0; i < n; ++i) ops.push_back(PutRequest{"k" + std::to_string(i), "v", 0});
    return ops;
}

// Rows come in near pairs around a limit. Operations are counted per branch: 128 pass, 129 fail,
// and 128 beside 128 still passes. Key clashes are judged within one branch too, and a deleted
// range leaves out its end: /e/x lies in /e/ to /e0, while /e0 does not. In the last row the two
// values alone add up to 1572864 bytes, so the refusal rests on more than the values being
// counted.
TEST(EtcdRequestChecks, TxnLimits) {
    struct Case {
        const char* name;
        TxnRequest txn;
        bool ok;
        // A fragment of the expected error. Passing rows hold "", which find() locates in any
        // text, so for them the ok comparison alone decides.
        const char* message;
    } cases[] = {
        {"128 puts", {{}, puts(128), {}}, true, ""},
        {"129 puts", {{}, puts(129), {}}, false, "129 operations in its success branch"},
        {"128 in each branch", {{}, puts(128), puts(128)}, true, ""},
        {"129 compares",
         {std::vector<Compare>(129, Compare::ModRevision("a", 1)), puts(1), {}},
         false,
         "129 compares"},
        {"a key put twice", {{}, {PutRequest{"a", "1", 0}, PutRequest{"a", "2", 0}}, {}}, false,
         "the key a is put twice"},
        {"the same key in the two branches",
         {{}, {PutRequest{"a", "1", 0}}, {PutRequest{"a", "2", 0}}}, true, ""},
        {"a key put inside a deleted prefix",
         {{}, {DeleteRequest{"/e/", "/e0"}, PutRequest{"/e/x", "1", 0}}, {}}, false,
         "the key /e/x is put and deleted"},
        {"a key put beside a deleted prefix",
         {{}, {DeleteRequest{"/e/", "/e0"}, PutRequest{"/e0", "1", 0}}, {}}, true, ""},
        {"a key put and deleted", {{}, {}, {DeleteRequest{"\x01", {}}, PutRequest{"\x01", "", 0}}},
         false, "the key \\x01 is put and deleted"},
        {"two overlapping deletes",
         {{}, {DeleteRequest{"a", "c"}, DeleteRequest{"b", {}}}, {}}, true, ""},
        {"1.5 MiB of value",
         {{}, {PutRequest{"k", std::string(kMaxRequestBytes - 64, 'v'), 0}}, {}}, true, ""},
        {"past 1.5 MiB over several puts",
         {{},
          {PutRequest{"a", std::string(kMaxRequestBytes / 2, 'v'), 0},
           PutRequest{"b", std::string(kMaxRequestBytes / 2, 'v'), 0}},
          {}},
         false,
         "etcd takes at most 1572864"},
    };
    for (const auto& c : cases) {
        auto s = check_txn(c.txn);
        EXPECT_EQ(s.has_value(), c.ok) << c.name;
        // error() may be read only when there is no value, so a row accepted by mistake is
        // reported by the comparison above and skips this block.
        if (!s) {
            EXPECT_NE(s.error().message.find(c.message), std::string::npos)
                << c.name << ": " << s.error().message;
        }
    }
}

TEST(EtcdRequestChecks, OnlyTxnsThatCannotApplyTwiceAreGuarded) {
    using T = Compare::Target;
    using R = Compare::Result;
    // A guarded txn changes, in its success branch, a revision or version that it compares for
    // equality. With ModRevision("e", 7), the first run's put moves e past 7, so a repeat fails
    // the compare and writes nothing. One such key is enough: /e/b needs no compare of its own,
    // because the branch applies whole or not at all. A greater-than compare with 3 would still
    // hold after the put.
    struct Case {
        const char* name;
        TxnRequest txn;
        bool guarded;
    } cases[] = {
        {"create only if absent", {{Compare::CreateRevision("l", 0)}, {PutRequest{"l", "me", 1}}, {}},
         true},
        {"replace what was read", {{Compare::ModRevision("e", 7)}, {PutRequest{"e", "2", 0}}, {}},
         true},
        {"delete what was read", {{Compare::ModRevision("e", 7)}, {DeleteRequest{"e", {}}}, {}},
         true},
        {"version zero", {{Compare{"e", T::kVersion, R::kEqual, 0, {}}}, {PutRequest{"e", "", 0}}, {}},
         true},
        {"an entry under a lock and its own revision",
         {{Compare::CreateRevision("lock", 5), Compare::ModRevision("/e/a", 9)},
          {PutRequest{"/e/a", "1", 0}, PutRequest{"/e/b", "1", 0}},
          {}},
         true},
        // The lock compare still holds after the write: a repeat would write again.
        {"a lock compare alone",
         {{Compare::CreateRevision("lock", 5)}, {PutRequest{"/e/a", "1", 0}}, {}}, false},
        {"no compare", {{}, {PutRequest{"e", "1", 0}}, {}}, false},
        {"a greater-than compare",
         {{Compare{"e", T::kMod, R::kGreater, 3, {}}}, {PutRequest{"e", "1", 0}}, {}}, false},
        {"a value compare",
         {{Compare{"e", T::kValue, R::kEqual, 0, "old"}}, {PutRequest{"e", "1", 0}}, {}}, false},
        {"the written key only in the failure branch",
         {{Compare::ModRevision("e", 7)}, {}, {PutRequest{"e", "1", 0}}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_guarded(c.txn).has_value(), c.guarded) << c.name;
}

}  // namespace
}  // namespace certnook::etcd
