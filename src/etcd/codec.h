#pragma once
// etcd's JSON gateway form of the messages: keys and values in base64, 64-bit integers as
// decimal strings (numbers accepted too), zero values and false left out by etcd (a failed
// txn has no "succeeded", a keepalive on a lost lease no "TTL").
#include <optional>
#include <string>
#include <string_view>

#include "etcd/error.h"
#include "etcd/types.h"

namespace certnook::etcd {

// The end of the range holding every key that starts with `prefix`: its last byte below 0xff
// raised by one, the 0xff bytes after it dropped; "\0" (every key) when there is no such byte.
std::string prefix_end(std::string_view prefix);

std::string encode_range(const RangeRequest& request);
std::string encode_put(const PutRequest& request);
std::string encode_delete(const DeleteRequest& request);
std::string encode_txn(const TxnRequest& request);
std::string encode_lease_grant(int64_t ttl_seconds);
std::string encode_lease_id(int64_t id);  // keepalive and revoke
std::string encode_authenticate(std::string_view name, std::string_view password);
std::string encode_watch(const WatchRequest& request);

// The answers of 2xx responses; an unreadable one is ErrorKind::kBadAnswer.
EtcdResult<RangeResponse> decode_range(std::string_view body);
EtcdResult<int64_t> decode_put(std::string_view body);      // the revision written
EtcdResult<int64_t> decode_delete(std::string_view body);   // keys deleted
EtcdResult<TxnResponse> decode_txn(std::string_view body);
EtcdResult<Lease> decode_lease_grant(std::string_view body);
// The TTL left; nullopt when the answer has none: the lease is gone.
EtcdResult<std::optional<int64_t>> decode_keepalive(std::string_view body);
EtcdResult<std::string> decode_token(std::string_view body);
// One line of the watch stream: {"result":{...}}, or {"error":{...}} when the stream failed.
EtcdResult<WatchMessage> decode_watch_line(std::string_view line);

// The error of a non-2xx answer: {"error","message","code"} when etcd wrote one, else the
// status alone. `what` starts the message ("etcd kv/put at http://...").
EtcdError decode_error(long http_status, std::string_view body, const std::string& what);

}  // namespace certnook::etcd
