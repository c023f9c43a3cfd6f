#pragma once
// etcd v3 through its JSON gateway (/v3/...) over net::HttpClient. Each request has a time-out
// of a few seconds and moves to the next endpoint when a member is unreachable or has no
// leader; whether it may be sent again is part of the call: reads and guarded txns are,
// plain writes only when no connection was made (a lost answer may hide an applied write).
// With a user name the client authenticates first and once more when etcd says the token
// expired (401, code 16). Calls are serialised on one connection; a watch has its own, and
// asks for a member with a leader: one cut off from its peers ends the watch ("no leader")
// instead of holding it open and silent while the others write.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "etcd/error.h"
#include "etcd/settings.h"
#include "etcd/types.h"
#include "net/http_client.h"

namespace certnook::etcd {

// Why a watch ended without an error.
struct WatchEnd {
    enum class Why {
        kStopped,    // the caller's callback returned false, or `stop` turned true
        kCompacted,  // the start revision is compacted: list again, watch from the list's
        kCanceled,   // etcd canceled it for another reason (`reason`)
    };
    Why why = Why::kStopped;
    int64_t compact_revision = 0;
    std::string reason;
};

class Client {
  public:
    // Makes no request yet. Fails only when libcurl cannot be loaded.
    static Result<std::unique_ptr<Client>> Create(EtcdSettings settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Reads: sent again on any failure that may pass.
    EtcdResult<RangeResponse> Range(const RangeRequest& request);
    EtcdResult<std::optional<KeyValue>> Get(const std::string& key);

    // Plain writes: sent once (again only when no connection was made). A kTransport or
    // kUnavailable failure leaves it open whether the write happened.
    EtcdResult<int64_t> Put(const PutRequest& request);       // the revision written
    EtcdResult<int64_t> Delete(const DeleteRequest& request);  // keys deleted
    EtcdResult<TxnResponse> Txn(const TxnRequest& request);

    // A txn that compares the create or mod revision of a key it writes (check_guarded; any
    // other is refused unsent), so a repeat of an applied one cannot apply: sent again, to
    // the next endpoint, on any failure that may pass. TxnResponse::repeated says so.
    EtcdResult<TxnResponse> GuardedTxn(const TxnRequest& request);

    // Leases; each may be repeated (a lost grant's lease just runs out).
    EtcdResult<Lease> GrantLease(int64_t ttl_seconds);
    // The TTL the lease has again; nullopt when etcd no longer has it: the lease is lost.
    EtcdResult<std::optional<int64_t>> KeepAlive(int64_t lease_id);
    EtcdStatus RevokeLease(int64_t lease_id);  // a lease already gone counts as revoked

    // Streams the watch to `on_message` (the "created" message first) until the callback
    // returns false or `stop` turns true (kStopped), etcd cancels it (kCompacted, kCanceled),
    // or the stream fails (an error; the next watch goes to the next endpoint). Blocks; runs
    // beside the other calls on a connection of its own.
    EtcdResult<WatchEnd> Watch(const WatchRequest& request,
                               const std::function<bool(const WatchMessage&)>& on_message,
                               const std::atomic<bool>* stop = nullptr);

    // One read of `key` at the endpoint the next request (and a new watch) goes to, sent once
    // and refused there at once when that member has no leader: whether a quiet watch's
    // member still takes part. A failure moves the client to the next endpoint.
    EtcdStatus Check(const std::string& key);

    // The endpoint the next request goes to.
    std::string endpoint() const;

  private:
    enum class Repeat { kWhenUnsent, kAlways };

    explicit Client(EtcdSettings settings);
    // POSTs the body to /v3/<path>; the 2xx answer's body.
    // `repeated`: set when a try that may have reached etcd was followed by another.
    EtcdResult<std::string> Call(const char* path, const std::string& body, Repeat repeat,
                                 bool* repeated = nullptr);
    EtcdResult<std::string> Send(const char* path, const std::string& body,
                                 bool with_token, bool* unsent, bool need_leader = false);
    EtcdStatus Authenticate();
    void Rotate();
    net::HttpSettings StreamSettings() const;

    EtcdSettings settings_;
    mutable std::mutex mutex_;  // the connection, the endpoint index and the token
    std::unique_ptr<net::HttpClient> http_;
    size_t current_ = 0;
    std::string token_;
};

}  // namespace certnook::etcd
