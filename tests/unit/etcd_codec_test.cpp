// The gateway's JSON as etcd 3.4 writes it (base64 bytes, decimal-string integers, zero values
// left out) into this client's messages, and requests out in the form etcd reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "etcd/codec.h"
#include "etcd/watch_lines.h"

namespace certnook::etcd {
namespace {

using nlohmann::json;

// The end of a prefix is the first key past everything that starts with it: trailing 0xff bytes
// are dropped and the last remaining byte is raised by one. "/certnook/" ends in 0x2f, so its end
// closes with 0x30, "0"; "a\xfe\xff\xff" loses two bytes and 0xfe becomes 0xff. With nothing but
// 0xff there is no byte to raise, and the end is one zero byte, which etcd reads as "to the end of
// the key space".
TEST(EtcdCodec, PrefixEnd) {
    struct Case {
        std::string prefix, end;
    } cases[] = {
        {"/certnook/", "/certnook0"},
        {"a", "b"},
        {std::string("a\xff", 2), "b"},
        {std::string("a\xfe\xff\xff", 4), std::string("a\xff", 2)},
        {std::string("\xff\xff", 2), std::string(1, '\0')},
        {"", std::string(1, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(prefix_end(c.prefix), c.end) << c.prefix;
}

// Both sides are parsed before they are compared, so member order and spacing don't count, while a
// missing, extra or wrongly typed member does. A limit written as the number 10 would fail against
// "10".
TEST(EtcdCodec, RequestsInTheGatewaysForm) {
    // The fourth value, 0, must leave no member behind, whereas the limit of 10 and the true flag
    // are written.
    EXPECT_EQ(json::parse(encode_range({"/a/", "/a0", 10, 0, true})),
              json::parse(R"({"key":"L2Ev","range_end":"L2Ew","limit":"10","keys_only":true})"));
    // The explicit length keeps the leading zero byte; built from the bare literal, the string
    // would end before it. The bytes 00 76 become "AHY=".
    EXPECT_EQ(json::parse(encode_put({"k", std::string("\0v", 2), 7587})),
              json::parse(R"({"key":"aw==","value":"AHY=","lease":"7587"})"));
    EXPECT_EQ(json::parse(encode_lease_grant(15)), json::parse(R"({"TTL":"15"})"));
    EXPECT_EQ(json::parse(encode_watch({"p", "q", 42, false})),
              json::parse(R"({"create_request":{"key":"cA==","range_end":"cQ==",
                              "start_revision":"42"}})"));
    // A password with quotes and a backslash stays one JSON string.
    EXPECT_EQ(json::parse(encode_authenticate("root", "p\"w\\")),
              json::parse(R"({"name":"root","password":"p\"w\\"})"));

    // A create revision of 0 is how etcd describes a key that does not exist, so the first compare
    // means "nobody has it yet". That zero has to be written out as "0", unlike the zeros left out
    // of the range request.
    TxnRequest txn;
    txn.compare = {Compare::CreateRevision("lock", 0), Compare::ModRevision("e", 9),
                   Compare{"v", Compare::Target::kValue, Compare::Result::kNotEqual, 0, "x"}};
    // The type of each operation picks the member that wraps it. The delete has no range end, so
    // it names the single key "old" and writes no range_end.
    txn.success = {PutRequest{"lock", "me", 5}, DeleteRequest{"old", {}}};
    txn.failure = {RangeRequest{"lock", {}, 0, 0, false}};
    EXPECT_EQ(json::parse(encode_txn(txn)), json::parse(R"({
        "compare":[
          {"key":"bG9jaw==","target":"CREATE","result":"EQUAL","create_revision":"0"},
          {"key":"ZQ==","target":"MOD","result":"EQUAL","mod_revision":"9"},
          {"key":"dg==","target":"VALUE","result":"NOT_EQUAL","value":"eA=="}],
        "success":[{"request_put":{"key":"bG9jaw==","value":"bWU=","lease":"5"}},
                   {"request_delete_range":{"key":"b2xk"}}],
        "failure":[{"request_range":{"key":"bG9jaw=="}}]})"));
}

TEST(EtcdCodec, RangeAnswers) {
    auto r = decode_range(R"({"header":{"cluster_id":"1","revision":"12"},
        "kvs":[{"key":"YQ==","create_revision":"2","mod_revision":11,"version":"3",
                "value":"MQ==","lease":"99"},{"key":"Yg=="}],"count":"2","more":true})");
    // A failed ASSERT leaves the test here, before the lines below reach into a result that holds
    // an error.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->revision, 12);
    EXPECT_EQ(r->count, 2);
    EXPECT_TRUE(r->more);
    ASSERT_EQ(r->kvs.size(), 2u);
    EXPECT_EQ(r->kvs[0].key, "a");
    EXPECT_EQ(r->kvs[0].value, "1");
    EXPECT_EQ(r->kvs[0].create_revision, 2);
    EXPECT_EQ(r->kvs[0].mod_revision, 11);  // a number is taken as well as a string
    EXPECT_EQ(r->kvs[0].version, 3);
    EXPECT_EQ(r->kvs[0].lease, 99);
    // etcd leaves out an empty value and zero numbers.
    EXPECT_EQ(r->kvs[1].value, "");
    EXPECT_EQ(r->kvs[1].lease, 0);

    // No "kvs" and no "count" is a good answer that found nothing, not an unreadable one.
    auto absent = decode_range(R"({"header":{"revision":"3"}})");
    ASSERT_TRUE(absent.has_value());
    EXPECT_TRUE(absent->kvs.empty());
    EXPECT_EQ(absent->count, 0);
}

TEST(EtcdCodec, UnreadableAnswersAreBadAnswers) {
    // Each body breaks one rule: not JSON, not an object, a member of the wrong type, bad base64,
    // characters after the digits, or an integer that does not fit. 99999999999999999999 is above
    // the int64 maximum of 9223372036854775807 and must fail rather than wrap or clamp.
    const char* cases[] = {
        "",
        "[]",
        "{\"kvs\":{}}",
        R"({"kvs":[{"key":"not base64!"}]})",
        R"({"kvs":[{"key":"YQ==","mod_revision":"12x"}]})",
        R"({"kvs":[{"key":"YQ==","version":true}]})",
        R"({"header":{"revision":"99999999999999999999"}})",
        R"({"more":"yes"})",
        R"({"kvs":[1]})",
    };
    for (const char* body : cases) {
        auto r = decode_range(body);
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_EQ(r.error().kind, ErrorKind::kBadAnswer) << body;
    }
}

TEST(EtcdCodec, TxnAnswers) {
    // The member name inside each response gives its kind, and the responses keep the order of the
    // array, so index 1 is the delete with its count of 2.
    auto won = decode_txn(R"({"header":{"revision":"8"},"succeeded":true,
        "responses":[{"response_put":{"header":{"revision":"8"}}},
                     {"response_delete_range":{"header":{},"deleted":"2"}}]})");
    ASSERT_TRUE(won.has_value()) << won.error().message;
    EXPECT_TRUE(won->succeeded);
    ASSERT_EQ(won->responses.size(), 2u);
    EXPECT_EQ(won->responses[0].kind, OperationResponse::Kind::kPut);
    EXPECT_EQ(won->responses[1].kind, OperationResponse::Kind::kDelete);
    EXPECT_EQ(won->responses[1].deleted, 2);

    // A failed txn has no "succeeded" at all, only its failure branch's answers.
    auto lost = decode_txn(R"({"header":{"revision":"2"},"responses":[{"response_range":
        {"header":{"revision":"2"},"kvs":[{"key":"YQ==","create_revision":"2",
         "mod_revision":"2","version":"1","value":"MQ=="}],"count":"1"}}]})");
    ASSERT_TRUE(lost.has_value()) << lost.error().message;
    EXPECT_FALSE(lost->succeeded);
    ASSERT_EQ(lost->responses.size(), 1u);
    ASSERT_EQ(lost->responses[0].range.kvs.size(), 1u);
    EXPECT_EQ(lost->responses[0].range.kvs[0].value, "1");

    // An unknown kind of response fails the whole answer. Skipping it would shift the later
    // responses against the operations they belong to.
    EXPECT_FALSE(decode_txn(R"({"responses":[{"response_other":{}}]})").has_value());
}

TEST(EtcdCodec, LeaseAnswers) {
    // This ID is above 4294967295, so it would not survive a 32-bit integer anywhere on the way.
    auto granted = decode_lease_grant(R"({"header":{},"ID":"7587869123","TTL":"15"})");
    ASSERT_TRUE(granted.has_value());
    EXPECT_EQ(granted->id, 7587869123);
    EXPECT_EQ(granted->ttl, 15);
    // Elsewhere an absent number reads as 0, but a grant without an ID is an error: 0 means "no
    // lease" on a put.
    EXPECT_FALSE(decode_lease_grant(R"({"header":{},"TTL":"15"})").has_value());

    // The answer has two layers: the outer result says whether it could be read, the inner
    // optional whether the lease is still alive. A lost lease is therefore a readable answer with
    // an empty optional, not an error.
    auto alive = decode_keepalive(R"({"result":{"header":{},"ID":"5","TTL":"14"}})");
    ASSERT_TRUE(alive.has_value());
    EXPECT_EQ(alive->value_or(0), 14);
    // A lost lease: 200 and the ID, without TTL.
    auto lost = decode_keepalive(R"({"result":{"header":{"revision":"2"},"ID":"12345"}})");
    ASSERT_TRUE(lost.has_value());
    EXPECT_FALSE(lost->has_value());
}

TEST(EtcdCodec, TokensGoIntoAHeaderOnlyWhenPlain) {
    auto token = decode_token(R"({"header":{},"token":"tshGIXgvtLWlDDdt.15"})");
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, "tshGIXgvtLWlDDdt.15");
    // A carriage return and line feed would end the header line and start another, so such a token
    // is refused whole instead of being trimmed. A space, an empty token and a missing one are
    // refused as well.
    for (const char* body : {R"({"token":""})", R"({"token":"a\r\nX-Injected: 1"})",
                             R"({"token":"a b"})", R"({})"})
        EXPECT_FALSE(decode_token(body).has_value()) << body;
}

TEST(EtcdCodec, WatchMessages) {
    auto created = decode_watch_line(
        R"({"result":{"header":{"revision":"2"},"created":true}})");
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(created->created);
    EXPECT_EQ(created->revision, 2);

    // The first event relies on the default type, and the delete carries only a key and a mod
    // revision, so its other fields must be allowed to be absent.
    auto events = decode_watch_line(R"({"result":{"header":{"revision":"5"},"events":[
        {"kv":{"key":"YQ==","create_revision":"4","mod_revision":"4","version":"1","value":"MQ=="}},
        {"type":"DELETE","kv":{"key":"Yg==","mod_revision":"5"}}]}})");
    ASSERT_TRUE(events.has_value()) << events.error().message;
    ASSERT_EQ(events->events.size(), 2u);
    EXPECT_EQ(events->events[0].type, WatchEvent::Type::kPut);  // a PUT has no "type"
    EXPECT_EQ(events->events[0].kv.value, "1");
    EXPECT_EQ(events->events[1].type, WatchEvent::Type::kDelete);
    EXPECT_EQ(events->events[1].kv.key, "b");

    // A cancel is decoded as a message, not as an error. The nonzero compact_revision is what
    // tells a compacted start revision from other reasons to cancel.
    auto compacted = decode_watch_line(R"({"result":{"header":{"raft_term":"2"},
        "canceled":true,"compact_revision":"2"}})");
    ASSERT_TRUE(compacted.has_value());
    EXPECT_TRUE(compacted->canceled);
    EXPECT_EQ(compacted->compact_revision, 2);

    // One message can be both created and canceled, so a reader that looks at "created" alone
    // would take this refused watch for a running one. With compact_revision at 0, the cause is in
    // cancel_reason.
    auto refused = decode_watch_line(R"({"result":{"header":{},"watch_id":"-1","created":true,
        "canceled":true,"cancel_reason":"rpc error: code = Unauthenticated desc = etcdserver: invalid auth token"}})");
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->canceled);
    EXPECT_EQ(refused->compact_revision, 0);
    EXPECT_NE(refused->cancel_reason.find("invalid auth token"), std::string::npos);

    // A line with "error" in place of "result" becomes an error of its own; its gRPC code 14 gives
    // kUnavailable.
    auto broken = decode_watch_line(
        R"({"error":{"grpc_code":14,"http_code":503,"message":"no leader","http_status":"x"}})");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, ErrorKind::kUnavailable);
    EXPECT_EQ(broken.error().grpc_code, 14);

    // An event type that is neither absent nor known fails the line instead of passing for a put.
    EXPECT_FALSE(decode_watch_line(R"({"result":{"events":[{"type":"EXPIRE","kv":{}}]}})"));
}

TEST(EtcdCodec, ErrorAnswersKeepTheirCodeAndKind) {
    // Neither the status nor the code settles the kind alone: 400 with code 3 is kInvalidArgument
    // for a duplicate key but kTooLarge for an oversized request, so the message text counts too.
    // Without a usable JSON body the status decides, and the code stays 0. The last case sends its
    // code as the string "2", which is not taken as a code.
    struct Case {
        long status;
        const char* body;
        ErrorKind kind;
        int code;
        const char* message;
    } cases[] = {
        {401, R"({"error":"etcdserver: invalid auth token","message":"etcdserver: invalid auth token","code":16})",
         ErrorKind::kUnauthenticated, 16, "invalid auth token"},
        {400, R"({"error":"x","message":"etcdserver: duplicate key given in txn request","code":3})",
         ErrorKind::kInvalidArgument, 3, "duplicate key"},
        {400, R"({"error":"x","message":"etcdserver: request is too large","code":3})",
         ErrorKind::kTooLarge, 3, "too large"},
        {404, R"({"error":"x","message":"etcdserver: requested lease not found","code":5})",
         ErrorKind::kNotFound, 5, "lease not found"},
        {400, R"({"message":"etcdserver: mvcc: required revision has been compacted","code":11})",
         ErrorKind::kCompacted, 11, "compacted"},
        {503, R"({"message":"etcdserver: request timed out","code":14})",
         ErrorKind::kUnavailable, 14, "timed out"},
        {403, R"({"message":"etcdserver: permission denied","code":7})",
         ErrorKind::kPermissionDenied, 7, "permission denied"},
        {503, "<html>bad gateway</html>", ErrorKind::kUnavailable, 0, "HTTP status 503"},
        {429, "", ErrorKind::kExhausted, 0, "HTTP status 429"},
        {500, R"({"code":"2"})", ErrorKind::kServer, 0, "HTTP status 500"},
    };
    for (const auto& c : cases) {
        EtcdError e = decode_error(c.status, c.body, "etcd kv/put at http://127.0.0.1:1");
        EXPECT_EQ(e.kind, c.kind) << c.body;
        EXPECT_EQ(e.grpc_code, c.code) << c.body;
        EXPECT_EQ(e.http_status, c.status);
        EXPECT_NE(e.message.find("etcd kv/put at http://127.0.0.1:1: "), std::string::npos);
        EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
    }
}

TEST(EtcdWatchLines, LinesSplitAnywhereComeOutWhole) {
    // The stream covers an empty line, which is not handed on, a CR LF ending, whose CR is cut
    // off, and an unfinished last line. At cut 17 the first piece ends between the CR and the LF.
    const std::string stream = "{\"a\":1}\n\n{\"b\":2}\r\n{\"c\":3}\n{\"partial\"";
    // Every split point of the same stream gives the same lines.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        WatchLines lines;
        std::vector<std::string> seen;
        auto collect = [&](std::string_view line) {
            // The line is copied into a string, so the comparison below does not depend on how
            // long the view stays valid.
            seen.emplace_back(line);
            return true;
        };
        // value_or(false) makes an error and an early stop both fail here, as the callback never
        // asks to stop.
        ASSERT_TRUE(lines.Feed(std::string_view(stream).substr(0, cut), collect).value_or(false));
        ASSERT_TRUE(lines.Feed(std::string_view(stream).substr(cut), collect).value_or(false));
        EXPECT_EQ(seen, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}))
            << cut;
        // The ten bytes of {"partial" wait for a newline that has not come, wherever the cut fell.
        EXPECT_EQ(lines.pending(), 10u);
    }
}

TEST(EtcdWatchLines, StopsWhenAskedAndAtTheLineCap) {
    WatchLines lines;
    int calls = 0;
    // The callback returns true at the first line (1 < 2) and false at the second (2 < 2), so "3"
    // is never handed over. Stopping on request is a value of false, not an error.
    auto r = lines.Feed("1\n2\n3\n", [&](std::string_view) { return ++calls < 2; });
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(calls, 2);

    WatchLines big;
    std::string piece(1 << 20, 'x');
    EtcdResult<bool> fed = true;
    // One piece more than fits is offered, all without a newline: for a cap of 4 MiB that would be
    // five pieces of 1 MiB. The loop ends at the first refusal, so the error is still in `fed`
    // afterwards.
    for (size_t n = 0; n <= kMaxWatchLine / piece.size() && fed; ++n)
        fed = big.Feed(piece, [](std::string_view) { return true; });
    ASSERT_FALSE(fed.has_value());
    EXPECT_EQ(fed.error().kind, ErrorKind::kBadAnswer);
}

}  // namespace
}  // namespace certnook::etcd
