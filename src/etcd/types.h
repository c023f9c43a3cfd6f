#pragma once
// The etcd v3 messages this client speaks, in etcd's own terms (keys and values as raw bytes;
// the codec turns them into the gateway's base64 and decimal-string JSON).
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace certnook::etcd {

struct KeyValue {
    std::string key;
    std::string value;
    int64_t create_revision = 0;
    int64_t mod_revision = 0;
    int64_t version = 0;
    int64_t lease = 0;
};

// One key, or the keys in [key, range_end) when range_end is set (prefix_end() for a prefix).
struct RangeRequest {
    std::string key;
    std::string range_end;
    int64_t limit = 0;     // 0: no limit
    int64_t revision = 0;  // 0: the newest
    bool keys_only = false;
};

struct RangeResponse {
    int64_t revision = 0;  // the store's revision when it was read
    std::vector<KeyValue> kvs;
    int64_t count = 0;
    bool more = false;  // `limit` cut the list
};

struct PutRequest {
    std::string key;
    std::string value;
    int64_t lease = 0;  // 0: none
};

struct DeleteRequest {
    std::string key;
    std::string range_end;
};

struct Compare {
    enum class Target { kVersion, kCreate, kMod, kValue, kLease };
    enum class Result { kEqual, kGreater, kLess, kNotEqual };
    std::string key;
    Target target = Target::kMod;
    Result result = Result::kEqual;
    int64_t number = 0;  // the revision, version or lease compared with
    std::string value;   // for Target::kValue

    // Shorthands for the compares that make a write safe to repeat.
    static Compare CreateRevision(std::string key, int64_t revision);  // 0: the key is absent
    static Compare ModRevision(std::string key, int64_t revision);
};

using Operation = std::variant<RangeRequest, PutRequest, DeleteRequest>;

struct TxnRequest {
    std::vector<Compare> compare;
    std::vector<Operation> success;
    std::vector<Operation> failure;
};

// What one operation of a txn answered: a range's list, a put's nothing, a delete's count.
struct OperationResponse {
    enum class Kind { kRange, kPut, kDelete };
    Kind kind = Kind::kPut;
    RangeResponse range;
    int64_t deleted = 0;
};

struct TxnResponse {
    bool succeeded = false;  // the compares held and `success` ran
    int64_t revision = 0;
    std::vector<OperationResponse> responses;
    // A guarded txn sent again after an answer got lost: when it did not succeed, the first
    // try may have, so the caller reads to tell.
    bool repeated = false;
};

struct Lease {
    int64_t id = 0;
    int64_t ttl = 0;  // seconds granted
};

struct WatchRequest {
    std::string key;
    std::string range_end;
    int64_t start_revision = 0;  // 0: from now on
    bool prev_kv = false;
};

struct WatchEvent {
    enum class Type { kPut, kDelete };
    Type type = Type::kPut;
    KeyValue kv;
    KeyValue prev_kv;  // with WatchRequest::prev_kv, when there was one
};

// One message of the watch stream.
struct WatchMessage {
    int64_t revision = 0;
    bool created = false;
    bool canceled = false;
    int64_t compact_revision = 0;  // set when canceled because the start revision is compacted
    std::string cancel_reason;
    std::vector<WatchEvent> events;
};

}  // namespace certnook::etcd
