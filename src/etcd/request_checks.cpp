/*
 * Checks requests against etcd's limits before they are sent, working only on the request in
 * memory. check_txn() goes from operation counts to key conflicts within each branch to total
 * size, and returns the first problem found. check_guarded() is a separate question, whether a
 * transaction can be repeated, and shares the range test with the conflict check.
 */
#include "etcd/request_checks.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace certnook::etcd {
namespace {

constexpr size_t kFraming = 16;

size_t operation_bytes(const Operation& op) {
    if (const auto* put = std::get_if<PutRequest>(&op)) return request_bytes(*put);
    if (const auto* range = std::get_if<RangeRequest>(&op))
        return range->key.size() + range->range_end.size() + kFraming;
    const auto& del = std::get<DeleteRequest>(op);
    return del.key.size() + del.range_end.size() + kFraming;
}

// Makes a raw key fit for a message: a newline byte becomes \x0a, while printable ASCII stays as
// it is.
std::string printable(std::string_view key) {
    std::string out;
    for (unsigned char c : key) {
        if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else
            out += strprintf("\\x%02x", c);
    }
    return out;
}

EtcdStatus check_branch(const std::vector<Operation>& ops, const char* name) {
    if (ops.size() > kMaxTxnOperations)
        return etcd_fail(ErrorKind::kRefused,
                         strprintf("etcd txn: %zu operations in its %s branch (at most %zu)",
                                   ops.size(), name, kMaxTxnOperations));
    // Views into ops, which outlives them, so no key is copied.
    std::set<std::string_view> puts;
    std::vector<std::pair<std::string_view, std::string_view>> deletes;
    for (const auto& op : ops) {
        if (const auto* put = std::get_if<PutRequest>(&op)) {
            if (!puts.insert(put->key).second)
                return etcd_fail(ErrorKind::kRefused,
                                 "etcd txn: the key " + printable(put->key) + " is put twice");
        } else if (const auto* del = std::get_if<DeleteRequest>(&op)) {
            deletes.emplace_back(del->key, del->range_end);
        }
    }
    // Runs once all puts are known, so a conflict is found whichever operation comes first in the
    // branch. Deletes that overlap each other pass.
    for (const auto& [start, end] : deletes) {
        for (std::string_view key : puts) {
            if (in_range(key, start, end))
                return etcd_fail(ErrorKind::kRefused, "etcd txn: the key " + printable(key) +
                                                          " is put and deleted");
        }
    }
    return {};
}

bool writes(const std::vector<Operation>& ops, std::string_view key) {
    for (const auto& op : ops) {
        if (const auto* put = std::get_if<PutRequest>(&op); put && put->key == key) return true;
        if (const auto* del = std::get_if<DeleteRequest>(&op);
            del && in_range(key, del->key, del->range_end))
            return true;
    }
    return false;
}

}  // namespace

bool in_range(std::string_view key, std::string_view start, std::string_view end) {
    if (end.empty()) return key == start;
    // The explicit length matters: the bare literal would end at its zero byte and compare as
    // empty.
    if (end == std::string_view("\0", 1)) return key >= start;
    // The end is exclusive: from "a/" to "a0", the key "a/x" is inside and "a0" is not.
    return key >= start && key < end;
}

size_t request_bytes(const PutRequest& put) {
    return put.key.size() + put.value.size() + kFraming;
}

size_t request_bytes(const TxnRequest& txn) {
    size_t total = 0;
    for (const auto& c : txn.compare) total += c.key.size() + c.value.size() + kFraming;
    // Both branches count although only one will run, because the request carries both.
    for (const auto& op : txn.success) total += operation_bytes(op);
    for (const auto& op : txn.failure) total += operation_bytes(op);
    return total;
}

EtcdStatus check_size(size_t bytes) {
    // Exactly 1572864 bytes still pass.
    if (bytes > kMaxRequestBytes)
        return etcd_fail(ErrorKind::kTooLarge,
                         strprintf("etcd: a request of %zu bytes (etcd takes at most %zu)", bytes,
                                   kMaxRequestBytes));
    return {};
}

EtcdStatus check_txn(const TxnRequest& txn) {
    if (txn.compare.size() > kMaxTxnOperations)
        return etcd_fail(ErrorKind::kRefused, strprintf("etcd txn: %zu compares (at most %zu)",
                                                        txn.compare.size(), kMaxTxnOperations));
    if (auto s = check_branch(txn.success, "success"); !s) return s;
    if (auto s = check_branch(txn.failure, "failure"); !s) return s;
    return check_size(request_bytes(txn));
}

EtcdStatus check_guarded(const TxnRequest& txn) {
    for (const auto& c : txn.compare) {
        bool revision = c.target == Compare::Target::kCreate ||
                        c.target == Compare::Target::kMod ||
                        c.target == Compare::Target::kVersion;
        // One such compare is enough, since all must hold for the success branch to run. If the
        // compare wants mod revision 7 and the branch puts that key, the put raises the revision,
        // so a repeat lands in the failure branch. Only writes in the success branch count here.
        if (revision && c.result == Compare::Result::kEqual && writes(txn.success, c.key))
            return {};
    }
    return etcd_fail(ErrorKind::kRefused,
                     "etcd txn: not safe to repeat (no compare of the create or mod revision of "
                     "a key it writes)");
}

}  // namespace certnook::etcd
