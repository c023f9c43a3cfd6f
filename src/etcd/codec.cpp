/*
 * Turns typed etcd requests into the gateway's JSON bodies and the gateway's JSON answers back
 * into typed results. The encoders build their text through a json::Writer, sharing small writers
 * so that a range, put or delete looks the same alone and inside a txn. The decoders first run the
 * body through one bounded parse, then pull out members with helpers that read an absent member as
 * its zero value and report a wrong type as an error. The first unreadable member ends a decode,
 * so a caller gets a whole result or an EtcdError. No call leaves state behind for the next one.
 */
#include "etcd/codec.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "crypto/encoding.h"
#include "json/bounded_parse.h"
#include "json/writer.h"

namespace certnook::etcd {
namespace {

using Json = nlohmann::json;

// The deepest answer (txn > responses > response_range > kvs > kv) nests 6 levels.
constexpr size_t kMaxDepth = 16;

// Returns std::unexpected rather than an EtcdResult, so the same call can be returned from a
// decoder of whatever result type.
std::unexpected<EtcdError> bad(const std::string& what) {
    return etcd_fail(ErrorKind::kBadAnswer, "unreadable etcd answer: " + what);
}

// The object check matters because find() on an array or a number just reports nothing found:
// without it a body of [] would decode as an answer full of zeros.
EtcdResult<Json> parse(std::string_view body) {
    auto doc = json::parse_bounded(body, kMaxDepth);
    if (!doc) return bad(doc.error().message);
    if (!doc->is_object()) return bad("not a JSON object");
    // Moved out, since returning the dereferenced result as it is would copy the whole tree.
    return std::move(*doc);
}

// An int64 member: a decimal string (etcd's form) or a number; absent or null is 0.
EtcdResult<int64_t> int_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return 0;
    // A fraction such as 1.5 is held as a floating-point number, so it fails this test and the
    // string test below and ends as an error instead of being cut to 1.
    if (it->is_number_integer()) return it->get<int64_t>();
    long long value = 0;
    // The type test has to come first: get_ref throws when the member is not a string.
    if (it->is_string() && parse_int64(it->get_ref<const std::string&>(), value)) return value;
    return bad(strprintf("%s is not a whole number", name));
}

// Absent, null and "" all give an empty string, so a caller cannot tell an empty value from one
// that was left out. Text that does not decode is an error, never passed on raw.
EtcdResult<std::string> bytes_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string()) return bad(strprintf("%s is not a string", name));
    auto bytes = crypto::base64_decode(it->get_ref<const std::string&>());
    if (!bytes) return bad(strprintf("%s is not base64", name));
    return std::move(*bytes);
}

// Absent means false because the gateway leaves false out. The string "true" is refused, unlike
// the integers, which may come as strings.
EtcdResult<bool> bool_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return false;
    if (!it->is_boolean()) return bad(strprintf("%s is not true or false", name));
    return it->get<bool>();
}

// Returns a reference into `object`, valid only as long as that document lives. An absent member
// or one of another type gives the shared empty object, which is static so that the reference
// outlives the call; members read from it then come out as zero values.
const Json& object_member(const Json& object, const char* name) {
    static const Json empty = Json::object();
    auto it = object.find(name);
    return it != object.end() && it->is_object() ? *it : empty;
}

// {"header":{"revision":"42"}} gives 42. An answer without a header gives 0 and no error.
EtcdResult<int64_t> header_revision(const Json& object) {
    return int_member(object_member(object, "header"), "revision");
}

// Reads all six members before looking at any error. When several are unreadable, the one earliest
// in the list below is reported, starting with the key.
EtcdResult<KeyValue> decode_kv(const Json& object) {
    if (!object.is_object()) return bad("a key-value is not an object");
    KeyValue kv;
    auto key = bytes_member(object, "key");
    auto value = bytes_member(object, "value");
    auto create = int_member(object, "create_revision");
    auto mod = int_member(object, "mod_revision");
    auto version = int_member(object, "version");
    auto lease = int_member(object, "lease");
    // Each entry points at the error inside its local result, or is null when that result holds a
    // value. Once the loop has passed, all six hold values and may be dereferenced.
    for (const EtcdError* e : {key ? nullptr : &key.error(), value ? nullptr : &value.error(),
                               create ? nullptr : &create.error(), mod ? nullptr : &mod.error(),
                               version ? nullptr : &version.error(),
                               lease ? nullptr : &lease.error()}) {
        if (e) return std::unexpected(*e);
    }
    kv.key = std::move(*key);
    kv.value = std::move(*value);
    kv.create_revision = *create;
    kv.mod_revision = *mod;
    kv.version = *version;
    kv.lease = *lease;
    return kv;
}

// Serves both a plain range answer and the response_range inside a txn answer. A nested one
// without its own header gets revision 0, so txn callers should use the txn's revision.
EtcdResult<RangeResponse> range_from(const Json& object) {
    RangeResponse r;
    auto revision = header_revision(object);
    if (!revision) return std::unexpected(revision.error());
    r.revision = *revision;
    auto count = int_member(object, "count");
    if (!count) return std::unexpected(count.error());
    // Taken from the answer and not from the size of kvs: with a limit set, etcd still counts the
    // keys of the whole range.
    r.count = *count;
    auto more = bool_member(object, "more");
    if (!more) return std::unexpected(more.error());
    r.more = *more;
    // An absent or null list is an empty result, not an error: that is how a range matching no key
    // arrives. One unreadable item, on the other hand, fails the whole answer.
    if (auto it = object.find("kvs"); it != object.end() && !it->is_null()) {
        if (!it->is_array()) return bad("kvs is not a list");
        for (const auto& item : *it) {
            auto kv = decode_kv(item);
            if (!kv) return std::unexpected(kv.error());
            r.kvs.push_back(std::move(*kv));
        }
    }
    return r;
}

// An empty range_end is left out, which makes the request about the single key. The "\0" end from
// prefix_end is one byte long, not empty, so it is written, as "AA==".
void write_key_range(json::Writer& w, std::string_view key, std::string_view range_end) {
    w.member("key", crypto::base64_encode(key));
    if (!range_end.empty()) w.member("range_end", crypto::base64_encode(range_end));
}

// Written as a decimal string, so a value above 2^53 is not rounded by a JSON reader that keeps
// numbers as doubles.
void write_int(json::Writer& w, const char* name, int64_t value) {
    w.key(name).string(std::to_string(value));
}

// Zero limit and zero revision are left out, and etcd takes them as no limit and the newest
// revision. The object is written at the writer's current place, so inside a txn the caller has to
// write the key first.
void write_range(json::Writer& w, const RangeRequest& r) {
    w.begin_object();
    write_key_range(w, r.key, r.range_end);
    if (r.limit) write_int(w, "limit", r.limit);
    if (r.revision) write_int(w, "revision", r.revision);
    if (r.keys_only) w.key("keys_only").boolean(true);
    w.end_object();
}

// The value is written even when empty, while lease 0 is left out and the key is then bound to no
// lease.
void write_put(json::Writer& w, const PutRequest& r) {
    w.begin_object();
    w.member("key", crypto::base64_encode(r.key));
    w.member("value", crypto::base64_encode(r.value));
    if (r.lease) write_int(w, "lease", r.lease);
    w.end_object();
}

void write_delete(json::Writer& w, const DeleteRequest& r) {
    w.begin_object();
    write_key_range(w, r.key, r.range_end);
    w.end_object();
}

// Each operation becomes an object with one member whose name tells its kind, for example
// {"request_put":{...}}. The order of `ops` is kept, because etcd's responses come back in that
// order. An empty list writes nothing at all.
void write_operations(json::Writer& w, const char* name, const std::vector<Operation>& ops) {
    if (ops.empty()) return;
    w.key(name).begin_array();
    for (const auto& op : ops) {
        w.begin_object();
        if (const auto* range = std::get_if<RangeRequest>(&op)) {
            w.key("request_range");
            write_range(w, *range);
        } else if (const auto* put = std::get_if<PutRequest>(&op)) {
            w.key("request_put");
            write_put(w, *put);
        } else {
            w.key("request_delete_range");
            // std::get throws when the variant holds something else, so a new alternative in
            // Operation needs its own branch above.
            write_delete(w, std::get<DeleteRequest>(op));
        }
        w.end_object();
    }
    w.end_array();
}

// Has to stay in step with target_field: etcd reads the number from the field that belongs to the
// target, as in {"target":"CREATE","create_revision":"0"}. The return after the switch is reached
// only by a value outside the enumerators listed.
const char* target_name(Compare::Target t) {
    switch (t) {
        case Compare::Target::kVersion: return "VERSION";
        case Compare::Target::kCreate: return "CREATE";
        case Compare::Target::kMod: return "MOD";
        case Compare::Target::kValue: return "VALUE";
        case Compare::Target::kLease: return "LEASE";
    }
    return "MOD";
}

// encode_txn writes kValue itself, since that operand is bytes and not a number, so it asks here
// only for the numeric targets.
const char* target_field(Compare::Target t) {
    switch (t) {
        case Compare::Target::kVersion: return "version";
        case Compare::Target::kCreate: return "create_revision";
        case Compare::Target::kMod: return "mod_revision";
        case Compare::Target::kValue: return "value";
        case Compare::Target::kLease: return "lease";
    }
    return "mod_revision";
}

const char* result_name(Compare::Result r) {
    switch (r) {
        case Compare::Result::kEqual: return "EQUAL";
        case Compare::Result::kGreater: return "GREATER";
        case Compare::Result::kLess: return "LESS";
        case Compare::Result::kNotEqual: return "NOT_EQUAL";
    }
    return "EQUAL";
}

// The value goes out as a JSON string, which suits the 64-bit numbers passed in: a TTL of 30
// becomes {"TTL":"30"}.
std::string one_member(const char* name, std::string_view value) {
    json::Writer w;
    w.begin_object().member(name, value).end_object();
    return w.take();
}

}  // namespace

// etcd gives an absent key create revision 0, so a revision of 0 here means "only if the key does
// not exist". Any other number holds only for that one creation of the key, not for a later one
// after a delete.
Compare Compare::CreateRevision(std::string key, int64_t revision) {
    return Compare{std::move(key), Target::kCreate, Result::kEqual, revision, {}};
}

// Holds only while the key has not been written since `revision`; unlike the create revision, this
// one moves with every put.
Compare Compare::ModRevision(std::string key, int64_t revision) {
    return Compare{std::move(key), Target::kMod, Result::kEqual, revision, {}};
}

// "ab" gives "ac". "a\xff" loses its last byte and gives "b". "\xff\xff" loses both bytes and
// leaves the loop empty, as an empty prefix does at once.
std::string prefix_end(std::string_view prefix) {
    std::string end(prefix);
    while (!end.empty()) {
        // Without the cast, 0xff would be -1 where char is signed, pass the test below and wrap
        // round to 0.
        auto last = static_cast<unsigned char>(end.back());
        if (last < 0xff) {
            end.back() = static_cast<char>(last + 1);
            return end;
        }
        end.pop_back();
    }
    // Built by length because the literal "\0" would convert to an empty string, which
    // write_key_range leaves out, turning "every key" into a single key.
    return std::string(1, '\0');
}

std::string encode_range(const RangeRequest& request) {
    json::Writer w;
    write_range(w, request);
    return w.take();
}

std::string encode_put(const PutRequest& request) {
    json::Writer w;
    write_put(w, request);
    return w.take();
}

std::string encode_delete(const DeleteRequest& request) {
    json::Writer w;
    write_delete(w, request);
    return w.take();
}

// etcd runs the success list when all compares hold and the failure list otherwise. With no
// compares the member is left out and the success list runs.
std::string encode_txn(const TxnRequest& request) {
    json::Writer w;
    w.begin_object();
    if (!request.compare.empty()) {
        w.key("compare").begin_array();
        for (const auto& c : request.compare) {
            w.begin_object();
            w.member("key", crypto::base64_encode(c.key));
            w.member("target", target_name(c.target));
            w.member("result", result_name(c.result));
            // A value operand is bytes and goes out in base64; the other targets take a decimal
            // string under their own field name.
            if (c.target == Compare::Target::kValue)
                w.member("value", crypto::base64_encode(c.value));
            else
                write_int(w, target_field(c.target), c.number);
            w.end_object();
        }
        w.end_array();
    }
    write_operations(w, "success", request.success);
    write_operations(w, "failure", request.failure);
    w.end_object();
    return w.take();
}

std::string encode_lease_grant(int64_t ttl_seconds) {
    return one_member("TTL", std::to_string(ttl_seconds));
}

std::string encode_lease_id(int64_t id) { return one_member("ID", std::to_string(id)); }

// Name and password are plain text here, not base64: they are strings in etcd's message, where
// keys and values are bytes. The returned body therefore holds the password readable.
std::string encode_authenticate(std::string_view name, std::string_view password) {
    json::Writer w;
    w.begin_object().member("name", name).member("password", password).end_object();
    return w.take();
}

// The request sits inside "create_request" because the watch stream takes several kinds of
// message. A start revision of 0 is left out, and the watch then begins with changes from now on.
std::string encode_watch(const WatchRequest& request) {
    json::Writer w;
    w.begin_object().key("create_request").begin_object();
    write_key_range(w, request.key, request.range_end);
    if (request.start_revision) write_int(w, "start_revision", request.start_revision);
    if (request.prev_kv) w.key("prev_kv").boolean(true);
    w.end_object().end_object();
    return w.take();
}

EtcdResult<RangeResponse> decode_range(std::string_view body) {
    auto doc = parse(body);
    if (!doc) return std::unexpected(doc.error());
    return range_from(*doc);
}

// Only the header matters here; a body without one gives revision 0, not an error.
EtcdResult<int64_t> decode_put(std::string_view body) {
    auto doc = parse(body);
    if (!doc) return std::unexpected(doc.error());
    return header_revision(*doc);
}

// A delete that matched nothing has no "deleted" member and so gives 0.
EtcdResult<int64_t> decode_delete(std::string_view body) {
    auto doc = parse(body);
    if (!doc) return std::unexpected(doc.error());
    return int_member(*doc, "deleted");
}

// Decodes the answers of whichever branch ran, in the order of its operations, so a caller can
// pick them by index. `succeeded` tells which branch that was.
EtcdResult<TxnResponse> decode_txn(std::string_view body) {
    auto doc = parse(body);
    if (!doc) return std::unexpected(doc.error());
    TxnResponse r;
    auto revision = header_revision(*doc);
    if (!revision) return std::unexpected(revision.error());
    r.revision = *revision;
    auto succeeded = bool_member(*doc, "succeeded");
    if (!succeeded) return std::unexpected(succeeded.error());
    r.succeeded = *succeeded;
    auto it = doc->find("responses");
    // A branch without operations has no list; the result then carries just the revision and the
    // outcome.
    if (it == doc->end() || it->is_null()) return r;
    if (!it->is_array()) return bad("responses is not a list");
    for (const auto& item : *it) {
        if (!item.is_object()) return bad("a txn response is not an object");
        OperationResponse op;
        // The kind is known only by which member is present. A put is tested for presence alone,
        // since its object may be empty.
        if (auto range = item.find("response_range"); range != item.end()) {
            op.kind = OperationResponse::Kind::kRange;
            if (!range->is_object()) return bad("response_range is not an object");
            auto list = range_from(*range);
            if (!list) return std::unexpected(list.error());
            op.range = std::move(*list);
        } else if (auto del = item.find("response_delete_range"); del != item.end()) {
            op.kind = OperationResponse::Kind::kDelete;
            if (!del->is_object()) return bad("response_delete_range is not an object");
            auto n = int_member(*del, "deleted");
            if (!n) return std::unexpected(n.error());
            op.deleted = *n;
        } else if (item.contains("response_put")) {
            op.kind = OperationResponse::Kind::kPut;
        } else {
            // Refused rather than skipped: dropping one item would shift the later ones away from
            // the operations they answer.
            return bad("a txn response of unknown kind");
        }
        r.responses.push_back(std::move(op));
    }
    return r;
}

EtcdResult<Lease> decode_lease_grant(std::string_view body) {
    auto doc = parse(body);
    if (!doc) return std::unexpected(doc.error());
    auto id = int_member(*doc, "ID");
    if (!id) return std::unexpected(id.error());
    auto ttl = int_member(*doc, "TTL");
    if (!ttl) return std::unexpected(ttl.error());
    // Zero is no harmless default here. write_put leaves out a lease of 0, so keys written under
    // such an ID would be bound to no lease and never expire.
    if (*id == 0 || *ttl <= 0) return bad("a lease without ID or TTL");
    return Lease{*id, *ttl};
}

// The answer comes from a stream, so its fields sit inside "result": {"result":{"TTL":"30"}} gives
// 30. A missing TTL reads as 0 and becomes nullopt, which is a successful decode and not an error.
EtcdResult<std::optional<int64_t>> decode_keepalive(std::string_view body) {
    auto doc = parse(body);
    if (!doc) return std::unexpected(doc.error());
    const Json& result = object_member(*doc, "result");
    auto ttl = int_member(result, "TTL");
    if (!ttl) return std::unexpected(ttl.error());
    if (*ttl <= 0) return std::optional<int64_t>();
    return std::optional<int64_t>(*ttl);
}

// Unlike the other string members, an absent or empty token is an error, as there would be nothing
// to authenticate with.
EtcdResult<std::string> decode_token(std::string_view body) {
    auto doc = parse(body);
    if (!doc) return std::unexpected(doc.error());
    auto it = doc->find("token");
    if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return bad("no token");
    // A reference into `doc`; the return below copies the text out before the document goes.
    const auto& token = it->get_ref<const std::string&>();
    // It goes into a header line as it stands.
    for (unsigned char c : token)
        if (c < 0x21 || c > 0x7e) return bad("a token with spaces or control bytes");
    return token;
}

// A line carrying an error object becomes an EtcdError, with its kind chosen by kind_for. Other
// lines become a WatchMessage, in which absent members keep their zero values and a line without
// events gives an empty list.
EtcdResult<WatchMessage> decode_watch_line(std::string_view line) {
    auto doc = parse(line);
    if (!doc) return std::unexpected(doc.error());
    if (auto err = doc->find("error"); err != doc->end() && err->is_object()) {
        // The gateway's stream error: {"error":{"grpc_code","http_code","message"}}.
        auto grpc = int_member(*err, "grpc_code");
        auto http = int_member(*err, "http_code");
        std::string message = err->value("message", std::string("watch stream failed"));
        // An unreadable code counts as 0 instead of failing the decode, so the stream's own
        // message still reaches the caller. A grpc_code of 11 comes out as kCompacted unless the
        // message speaks of "too large".
        int code = grpc ? static_cast<int>(*grpc) : 0;
        long status = http ? static_cast<long>(*http) : 0;
        return etcd_fail(kind_for(code, status, message), "etcd watch: " + message, code, status);
    }
    const Json& result = object_member(*doc, "result");
    WatchMessage m;
    auto revision = header_revision(result);
    auto created = bool_member(result, "created");
    auto canceled = bool_member(result, "canceled");
    auto compact = int_member(result, "compact_revision");
    if (!revision) return std::unexpected(revision.error());
    if (!created) return std::unexpected(created.error());
    if (!canceled) return std::unexpected(canceled.error());
    if (!compact) return std::unexpected(compact.error());
    m.revision = *revision;
    m.created = *created;
    m.canceled = *canceled;
    m.compact_revision = *compact;
    if (auto reason = result.find("cancel_reason"); reason != result.end() && reason->is_string())
        m.cancel_reason = reason->get<std::string>();
    if (auto events = result.find("events"); events != result.end() && !events->is_null()) {
        if (!events->is_array()) return bad("events is not a list");
        for (const auto& item : *events) {
            if (!item.is_object()) return bad("an event is not an object");
            WatchEvent e;
            // A PUT is etcd's zero value: it has no "type".
            std::string type = item.value("type", std::string("PUT"));
            // A PUT leaves e.type as WatchEvent initialises it. Types other than these two are
            // refused, so that an unknown change is not taken for a write.
            if (type == "DELETE")
                e.type = WatchEvent::Type::kDelete;
            else if (type != "PUT")
                return bad("an event of type " + type);
            // For a DELETE etcd fills in the key and the revision of the delete but no value, so
            // an empty value is normal here.
            auto kv = decode_kv(object_member(item, "kv"));
            if (!kv) return std::unexpected(kv.error());
            e.kv = std::move(*kv);
            if (item.contains("prev_kv")) {
                auto prev = decode_kv(object_member(item, "prev_kv"));
                if (!prev) return std::unexpected(prev.error());
                e.prev_kv = std::move(*prev);
            }
            m.events.push_back(std::move(e));
        }
    }
    return m;
}

// Gives an error whatever the body holds, since the request has failed already. A 503 with an HTML
// page yields code 0, the text "HTTP status 503" after `what`, and kUnavailable.
EtcdError decode_error(long http_status, std::string_view body, const std::string& what) {
    std::string message;
    int code = 0;
    if (auto doc = json::parse_bounded(body, kMaxDepth); doc && doc->is_object()) {
        // "message" is preferred; "error" is looked at only when there is no string under the
        // first name.
        if (auto m = doc->find("message"); m != doc->end() && m->is_string())
            message = m->get<std::string>();
        else if (auto e = doc->find("error"); e != doc->end() && e->is_string())
            message = e->get<std::string>();
        if (auto c = doc->find("code"); c != doc->end() && c->is_number_integer())
            code = c->get<int>();
    }
    if (message.empty()) message = strprintf("HTTP status %ld", http_status);
    return EtcdError{kind_for(code, http_status, message), what + ": " + message, code,
                     http_status};
}

}  // namespace certnook::etcd
