#pragma once
// What etcd would refuse, found before sending, with a clear error (ErrorKind::kRefused or
// kTooLarge): a txn of more than 128 operations, one writing a key twice, a request over
// 1.5 MiB; and the rule that makes a txn safe to send again.
#include <cstddef>

#include "etcd/error.h"
#include "etcd/types.h"

namespace certnook::etcd {

// etcd's defaults: --max-txn-ops and --max-request-bytes.
inline constexpr size_t kMaxTxnOperations = 128;
inline constexpr size_t kMaxRequestBytes = 1536 * 1024;

// The bytes etcd counts for a request, near enough: keys, values and ranges, plus a little
// for each operation's framing.
size_t request_bytes(const PutRequest& put);
size_t request_bytes(const TxnRequest& txn);

EtcdStatus check_size(size_t bytes);

// At most 128 compares and operations per branch; no key put twice or put and deleted in one
// branch; and the size.
EtcdStatus check_txn(const TxnRequest& txn);

// A txn may be sent again after a lost answer when a repeat of an applied one cannot apply:
// it compares the create or mod revision (or version) of a key it writes with EQUAL, which
// the first write changes.
EtcdStatus check_guarded(const TxnRequest& txn);

// Whether `key` lies in the range [start, end) of a request (end empty: the key `start`
// alone; end "\0": every key from `start` on).
bool in_range(std::string_view key, std::string_view start, std::string_view end);

}  // namespace certnook::etcd
