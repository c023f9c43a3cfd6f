#include "clients/request_signature.h"

#include <gtest/gtest.h>

#include "clients/signature_fields.h"
#include "clients_test_support.h"
#include "crypto/encoding.h"

namespace certnook::clients {
namespace {

using namespace std::chrono;

// RFC 9421 Appendix B.2.6: its seven base lines, the Signature-Input and Signature it gives.
const std::vector<BaseLine> kRfcLines = {
    {"date", "Tue, 20 Apr 2021 02:07:55 GMT"},
    {"@method", "POST"},
    {"@path", "/foo"},
    {"@authority", "example.com"},
    {"content-type", "application/json"},
    {"content-length", "18"},
};
const std::string kRfcSignatureInput =
    "sig-b26=(\"date\" \"@method\" \"@path\" \"@authority\" \"content-type\" "
    "\"content-length\");created=1618884473;keyid=\"test-key-ed25519\"";
const std::string kRfcSignature =
    "sig-b26=:wqcAqbmYJ2ji2glfAMaRy4gruYYnx2nEFN2HN6jrnDnQCK1u02Gb04v9EDgwUPiu4A0w6vuQv5lIp5WPpBKR"
    "Cw==:";
const std::string kRfcBase =
    "\"date\": Tue, 20 Apr 2021 02:07:55 GMT\n"
    "\"@method\": POST\n"
    "\"@path\": /foo\n"
    "\"@authority\": example.com\n"
    "\"content-type\": application/json\n"
    "\"content-length\": 18\n"
    "\"@signature-params\": (\"date\" \"@method\" \"@path\" \"@authority\" \"content-type\" "
    "\"content-length\");created=1618884473;keyid=\"test-key-ed25519\"";

TEST(ClientRequestSignature, Rfc9421Ed25519Vector) {
    auto params = parse_signature_input(kRfcSignatureInput, "sig-b26");
    ASSERT_TRUE(params) << params.error().message;
    EXPECT_EQ(params->created, 1618884473);
    EXPECT_EQ(params->keyid, "test-key-ed25519");
    ASSERT_EQ(params->components.size(), kRfcLines.size());
    for (size_t i = 0; i < kRfcLines.size(); ++i)
        EXPECT_EQ(params->components[i], kRfcLines[i].first);

    const std::string base = signature_base(kRfcLines, params->serialized);
    EXPECT_EQ(base, kRfcBase);

    auto signature = parse_signature(kRfcSignature, "sig-b26");
    ASSERT_TRUE(signature) << signature.error().message;
    auto pub = parse_public_key(testing_support::kRfcPublicPem);
    ASSERT_TRUE(pub);
    EXPECT_TRUE(ed25519_verify(*pub, base, *signature));
    EXPECT_FALSE(ed25519_verify(*pub, base + " ", *signature));

    auto key = SigningKey::FromPem(testing_support::kRfcPrivatePem);
    ASSERT_TRUE(key) << key.error().message;
    auto again = key->sign(base);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *signature);
}

const sys_seconds kNow{sys_days{2026y / December / 17} + hours(5)};

class ClientVerifier : public ::testing::Test {
  protected:
    void SetUp() override {
        key1_ = std::make_unique<SigningKey>(*SigningKey::Generate());
        key2_ = std::make_unique<SigningKey>(*SigningKey::Generate());
        add("web1", {key1_->public_raw()});
        add("web2", {key1_->public_raw(), key2_->public_raw()});  // rotating
        add("gone", {key2_->public_raw()}, kNow - seconds(1));
        add("later", {key2_->public_raw()}, kNow + days(1));
    }
    void add(const std::string& name, std::vector<std::string> keys,
             std::optional<sys_seconds> expires = std::nullopt) {
        auto r = std::make_shared<ClientRecord>();
        r->name = name;
        r->keys = std::move(keys);
        r->entries = {"www"};
        r->expires = expires;
        clients_.by_name[name] = r;
    }
    std::expected<Verified, std::string> verify(const ReceivedSignature& received,
                                                const RequestLine& request) {
        return verify_request(request, received, clients_, nonces_, VerifyPolicy{}, kNow);
    }
    // A request signed with whatever parameters are given, for the cases the signer never
    // makes: the refusal must come from the policy, not from a signature that does not fit.
    ReceivedSignature signed_with(const SigningKey& key, const SignatureParams& params,
                                  const std::vector<BaseLine>& lines) {
        const std::string serialized = serialize_signature_params(params);
        auto sig = key.sign(signature_base(lines, serialized));
        return {"certnook=" + serialized, "certnook=:" + crypto::base64_encode(*sig) + ":"};
    }
    static SignatureParams params(const std::string& keyid, int64_t created) {
        SignatureParams p;
        p.components = {"@method", "@path", "@query"};
        p.created = created;
        p.nonce = "AAAAAAAAAAAAAAAAAAAAAA";
        p.keyid = keyid;
        p.alg = "ed25519";
        return p;
    }

    const RequestLine request_{"GET", "/api/v1/cert", "name=www&token=00ff"};
    const std::vector<BaseLine> lines_{
        {"@method", "GET"}, {"@path", "/api/v1/cert"}, {"@query", "?name=www&token=00ff"}};
    std::unique_ptr<SigningKey> key1_, key2_;
    ClientSet clients_;
    NonceCache nonces_{1000};
};

ReceivedSignature received(const SignatureHeaders& h) {
    return {h.signature_input, h.signature};
}

TEST_F(ClientVerifier, AcceptsWhatTheSignerMakes) {
    auto h = sign_request(*key1_, "web1", request_, kNow);
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_TRUE(h->signature_input.starts_with(
        "certnook=(\"@method\" \"@path\" \"@query\");created=" +
        std::to_string(kNow.time_since_epoch().count()) + ";nonce=\""));
    EXPECT_TRUE(h->signature_input.ends_with(";keyid=\"web1\";alg=\"ed25519\""));
    auto v = verify(received(*h), request_);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->client->name, "web1");

    // No query: "@query" is "?" alone, on both sides.
    RequestLine bare{"GET", "/api/v1/domain/list", ""};
    auto h2 = sign_request(*key1_, "web1", bare, kNow);
    ASSERT_TRUE(h2);
    EXPECT_TRUE(verify(received(*h2), bare));

    // Either key of a client in the middle of a rotation.
    for (const SigningKey* key : {key1_.get(), key2_.get()}) {
        auto h3 = sign_request(*key, "web2", request_, kNow);
        ASSERT_TRUE(h3);
        auto v3 = verify(received(*h3), request_);
        ASSERT_TRUE(v3) << v3.error();
        EXPECT_EQ(v3->client->name, "web2");
    }
    // An expiry still ahead, and the window's edges.
    EXPECT_TRUE(verify(signed_with(*key2_, params("later", kNow.time_since_epoch().count()),
                                   lines_),
                       request_));
    auto edge = params("web1", kNow.time_since_epoch().count() - 300);
    edge.nonce = "BBBBBBBBBBBBBBBBBBBBBB";
    EXPECT_TRUE(verify(signed_with(*key1_, edge, lines_), request_));
    edge.created = kNow.time_since_epoch().count() + 300;
    edge.nonce = "CCCCCCCCCCCCCCCCCCCCCC";
    EXPECT_TRUE(verify(signed_with(*key1_, edge, lines_), request_));
    // alg may be left out.
    auto no_alg = params("web1", kNow.time_since_epoch().count());
    no_alg.alg.reset();
    no_alg.nonce = "DDDDDDDDDDDDDDDDDDDDDD";
    EXPECT_TRUE(verify(signed_with(*key1_, no_alg, lines_), request_));
}

TEST_F(ClientVerifier, RefusesWhatThePolicyDoesNotAllow) {
    const int64_t now = kNow.time_since_epoch().count();
    auto good = params("web1", now);
    struct Case {
        const char* what;
        ReceivedSignature sig;
        RequestLine request;
        const char* says;
    };
    auto with = [&](auto change) {
        SignatureParams p = good;
        std::vector<BaseLine> lines = lines_;
        change(p, lines);
        return signed_with(*key1_, p, lines);
    };
    using P = SignatureParams&;
    using L = std::vector<BaseLine>&;
    auto valid = signed_with(*key1_, good, lines_);
    const std::string sig_b64 = valid.signature->substr(std::string("certnook=").size());
    std::vector<Case> cases = {
        {"nothing", {}, request_, "no Signature-Input"},
        {"no Signature", {valid.signature_input, std::nullopt}, request_, "no Signature field"},
        {"no Signature-Input", {std::nullopt, valid.signature}, request_, "no Signature-Input"},
        {"other label",
         {"sig1" + valid.signature_input->substr(8), "sig1" + valid.signature->substr(8)},
         request_,
         "no member labelled certnook"},
        {"other components",
         with([](P p, L l) {
             p.components = {"@method", "@path"};
             l.pop_back();
         }),
         request_, "exactly"},
        {"extra component",
         with([](P p, L l) {
             p.components.push_back("@authority");
             l.push_back({"@authority", "localhost"});
         }),
         request_, "exactly"},
        {"components reordered",
         with([](P p, L l) {
             std::swap(p.components[0], p.components[1]);
             std::swap(l[0], l[1]);
         }),
         request_, "exactly"},
        {"no created", with([](P p, L) { p.created.reset(); }), request_, "no created"},
        {"created an hour ago", with([&](P p, L) { p.created = now - 3600; }), request_,
         "too long ago"},
        {"created one second past the window", with([&](P p, L) { p.created = now - 301; }),
         request_, "too long ago"},
        {"created an hour ahead", with([&](P p, L) { p.created = now + 3600; }), request_,
         "future"},
        {"created far in the past", with([&](P p, L) { p.created = -999999999999999; }),
         request_, "too long ago"},
        {"expired signature", with([&](P p, L) { p.expires = now - 1; }), request_, "expired"},
        {"no nonce", with([](P p, L) { p.nonce.reset(); }), request_, "no nonce"},
        {"nonce of 15 bytes", with([](P p, L) { p.nonce = "AAAAAAAAAAAAAAAAAAAA"; }), request_,
         "nonce"},
        {"nonce not base64url", with([](P p, L) { p.nonce = "AAAAAAAAAAAAAAAAAAAAA+A"; }),
         request_, "nonce"},
        {"nonce too long", with([](P p, L) { p.nonce = std::string(65, 'A'); }), request_,
         "nonce"},
        {"no keyid", with([](P p, L) { p.keyid.reset(); }), request_, "no keyid"},
        {"keyid not a client name", with([](P p, L) { p.keyid = "Web1"; }), request_,
         "not a client name"},
        {"other alg", with([](P p, L) { p.alg = "rsa-pss-sha512"; }), request_, "alg"},
        {"short signature",
         {valid.signature_input, "certnook=:" + crypto::base64_encode(std::string(63, 'x')) + ":"},
         request_, "64 bytes"},
        {"unknown client", with([](P p, L) { p.keyid = "nobody"; }), request_,
         "unknown client nobody"},
        {"another client's key", with([](P p, L) { p.keyid = "gone"; }), request_,
         "bad signature"},
        {"garbage signature",
         {valid.signature_input, "certnook=:" + crypto::base64_encode(std::string(64, 'x')) + ":"},
         request_, "bad signature"},
        {"other path", valid, {"GET", "/api/v1/cert/", request_.query}, "bad signature"},
        {"path by percent-encoding", valid, {"GET", "/api/v1/%63ert", request_.query},
         "bad signature"},
        {"other query", valid, {"GET", request_.path, "name=shop&token=00ff"}, "bad signature"},
        {"method in other case", valid, {"get", request_.path, request_.query}, "bad signature"},
        {"line break in the path", valid, {"GET", "/api/v1/cert\n", request_.query}, "line break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = verify(c.sig, c.request);
        ASSERT_FALSE(v);
        EXPECT_NE(v.error().find(c.says), std::string::npos) << v.error();
    }
    // None of the refused requests took room in the nonce cache.
    EXPECT_EQ(nonces_.size(), 0u);
}

TEST_F(ClientVerifier, ExpiredClientIsRefusedEvenWithAGoodSignature) {
    auto h = sign_request(*key2_, "gone", request_, kNow);
    ASSERT_TRUE(h);
    auto v = verify(received(*h), request_);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().find("gone has expired"), std::string::npos) << v.error();
}

TEST_F(ClientVerifier, ReplayIsRefusedAndOnlyForTheSameClient) {
    auto h = sign_request(*key1_, "web1", request_, kNow);
    ASSERT_TRUE(h);
    ASSERT_TRUE(verify(received(*h), request_));
    auto again = verify(received(*h), request_);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("nonce already used"), std::string::npos) << again.error();
    // The same nonce from another client is its own.
    auto p = params("web1", kNow.time_since_epoch().count());
    auto first = signed_with(*key1_, p, lines_);
    ASSERT_TRUE(verify(first, request_));
    p.keyid = "web2";
    EXPECT_TRUE(verify(signed_with(*key1_, p, lines_), request_));
    EXPECT_FALSE(verify(first, request_));
}

TEST_F(ClientVerifier, SignerRefusesWhatItCannotSignSoundly) {
    EXPECT_FALSE(sign_request(*key1_, "Web1", request_, kNow));
    EXPECT_FALSE(sign_request(*key1_, "", request_, kNow));
    EXPECT_FALSE(sign_request(*key1_, "web1", {"GET", "/a\r\nX: y", ""}, kNow));
    // Two signatures of one request differ in their nonce.
    auto a = sign_request(*key1_, "web1", request_, kNow);
    auto b = sign_request(*key1_, "web1", request_, kNow);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->signature_input, b->signature_input);
    auto pa = parse_signature_input(a->signature_input, kSignatureLabel);
    ASSERT_TRUE(pa);
    EXPECT_EQ(pa->nonce->size(), 22u);  // 16 bytes
}

}  // namespace
}  // namespace certnook::clients
