/*
 * Checks the request signer against fixed reference results. A table row is turned into a request
 * by request_of, and the parameterised test compares the hash of its canonical request, where the
 * row has one, and the whole authorization string. A second test pins the intermediate results of
 * one row, so a wrong signature can be traced to the payload hash, the canonical request, the
 * string to sign or the derived key. The last test checks how a timestamp becomes the date that
 * the scope and the key depend on.
 */
#include "dns/tc3_signer.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"

namespace certnook::dns {
namespace {

// The worked vectors of Tencent Cloud's signature v3 (CVM's documented example and a DNSPod
// CreateRecord built with example credentials), each with the headers it signs.
struct Vector {
    const char* name;
    std::string secret_id, secret_key, service, host, content_type, action, method, query;
    std::string payload;
    long long timestamp;
    // When false, the action in the row never reaches the request.
    bool sign_action;
    // Null where the row has no reference hash; the signature alone is then compared.
    const char* hashed_canonical;
    const char* signature;
};

const std::string kCvmPayload =
    R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})";
// The record line is written as characters here, not escapes, so the expected hashes depend on the
// bytes they compile to. The two literals join without a line break.
const std::string kDnspodPayload =
    R"({"Domain":"example.com","SubDomain":"_acme-challenge.www","RecordType":"TXT",)"
    R"("RecordLine":"默认","Value":"LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0","TTL":600})";

// The step-by-step test below takes row 3 by its index, so add new rows at the end.
const Vector kVectors[] = {
    {"cvm-current", "AKID" + std::string(32, '*'), std::string(32, '*'), "cvm",
     "cvm.tencentcloudapi.com", "application/json; charset=utf-8", "DescribeInstances", "POST",
     "", kCvmPayload, 1551113065, true,
     "7019a55be8395899b900fb5564e4200d984910f34794a27cb3fb7d10ff6a1e84",
     "10b1a37a7301a02ca19a647ad722d5e43b4b3cff309d421d85b46093f6ab6c4f"},
    {"cvm-earlier", "AKIDz8krbsJ5yKBZQpn74WFkmLPx3*******", "Gu5t9xGARNpq86cd98joQYCN3*******",
     "cvm", "cvm.tencentcloudapi.com", "application/json; charset=utf-8", "DescribeInstances",
     "POST", "", kCvmPayload, 1551113065, false,
     "5ffe6a04c0664d6b969fab9a13bdab201d63ee709638e2749d62a09ca18d7031",
     "2230eefd229f582d8b1b891af7107b91597240707d778ab3738f756258d7652c"},
    {"cvm-earlier-with-action", "AKIDz8krbsJ5yKBZQpn74WFkmLPx3*******",
     "Gu5t9xGARNpq86cd98joQYCN3*******", "cvm", "cvm.tencentcloudapi.com",
     "application/json; charset=utf-8", "DescribeInstances", "POST", "", kCvmPayload, 1551113065,
     true, nullptr, "be4f67d323c78ab9acb7395e43c0dbcf822a9cfac32fea2449a7bc7726b770a3"},
    {"dnspod-create", "AKIDEXAMPLE", "SecretKeyExample", "dnspod", "dnspod.tencentcloudapi.com",
     "application/json; charset=utf-8", "CreateRecord", "POST", "", kDnspodPayload, 1735689600,
     false, "2d923e1799cc52d834e1e46170753cb3dce4456a3387c9416643abbb1f92fe45",
     "f63a0e8f3c6db6bac440d299746cd5d9dc77630792bf281f8d6b71908359e689"},
    {"dnspod-create-with-action", "AKIDEXAMPLE", "SecretKeyExample", "dnspod",
     "dnspod.tencentcloudapi.com", "application/json; charset=utf-8", "CreateRecord", "POST", "",
     kDnspodPayload, 1735689600, true,
     "5eddc68da8dfa8333f3e1282a53617817a07005fcc741cc5657e8509b189b031",
     "3bbb6aca3289490d21e6b5694fce43ab565d948cb1eb2735857d6cc50cc1b9d9"},
    {"dnspod-get", "AKIDEXAMPLE", "SecretKeyExample", "dnspod", "dnspod.tencentcloudapi.com",
     "application/x-www-form-urlencoded", "DescribeRecordList", "GET",
     "Domain=example.com&RecordType=TXT&Subdomain=_acme-challenge.www", "", 1735689600, false,
     "f6ea2a50cbf25d290e51e89e906ba7e163b56b76ebf4b12efff9cc45564fa298",
     "85d8c16be671282d9b86215ff97591e4a7d065cebcf6152935e9276bfab3ad72"},
};

Tc3Request request_of(const Vector& v) {
    Tc3Request r;
    r.method = v.method;
    r.query = v.query;
    r.payload = v.payload;
    // Sent-form names and values: the signer lower-cases and sorts them itself.
    r.headers = {{"Host", v.host}, {"Content-Type", v.content_type}};
    if (v.sign_action) r.headers.emplace_back("X-TC-Action", v.action);
    return r;
}

class Tc3Vectors : public testing::TestWithParam<Vector> {};

TEST_P(Tc3Vectors, MatchTheReference) {
    const Vector& v = GetParam();
    Tc3Request r = request_of(v);
    // The hash is compared first: if it matches and the signature does not, the error lies after
    // the canonical request.
    if (v.hashed_canonical) {
        EXPECT_EQ(sha256_hex(tc3_canonical_request(r)), v.hashed_canonical);
    }
    std::string auth = tc3_authorization(v.secret_id, v.secret_key, v.service, v.timestamp, r);
    // For 1735689600 and dnspod the scope is 2025-01-01/dnspod/tc3_request.
    std::string scope = tc3_date(v.timestamp) + "/" + v.service + "/tc3_request";
    EXPECT_EQ(auth, "TC3-HMAC-SHA256 Credential=" + v.secret_id + "/" + scope +
                        ", SignedHeaders=" +
                        (v.sign_action ? "content-type;host;x-tc-action" : "content-type;host") +
                        ", Signature=" + v.signature);
}

INSTANTIATE_TEST_SUITE_P(Reference, Tc3Vectors, testing::ValuesIn(kVectors),
                         [](const auto& test) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so cvm-current becomes cvm_current.
                             std::string n = test.param.name;
                             for (char& c : n) c = c == '-' ? '_' : c;
                             return n;
                         });

TEST(Tc3Signer, CanonicalRequestAndDerivedKeysOfTheDnspodVector) {
    Tc3Request r = request_of(kVectors[3]);
    EXPECT_EQ(sha256_hex(r.payload),
              "ab4491f5d736011f7b01a83278d0e6d4e9f2e2e171b06d5731f060f6459e7b01");
    // The empty third line is the empty query, and the empty line after the host closes the header
    // block. The last line is the payload hash checked just above.
    EXPECT_EQ(tc3_canonical_request(r),
              "POST\n/\n\ncontent-type:application/json; charset=utf-8\n"
              "host:dnspod.tencentcloudapi.com\n\ncontent-type;host\n"
              "ab4491f5d736011f7b01a83278d0e6d4e9f2e2e171b06d5731f060f6459e7b01");
    // The last line is the hash of the canonical request, the same value as in row 3.
    EXPECT_EQ(tc3_string_to_sign(1735689600, "dnspod", tc3_canonical_request(r)),
              "TC3-HMAC-SHA256\n1735689600\n2025-01-01/dnspod/tc3_request\n"
              "2d923e1799cc52d834e1e46170753cb3dce4456a3387c9416643abbb1f92fe45");
    EXPECT_EQ(crypto::hex_encode(tc3_signing_key("SecretKeyExample", "2025-01-01", "dnspod")),
              "81accd7ea8f9f4af3f1488df67c9f569a25bf8d7fb8cfea438b3013b511c5ba4");
}

TEST(Tc3Signer, DateIsTheUtcDayOfTheTimestamp) {
    // This is 16:44:25 UTC; at UTC+8 the day would already be 2019-02-26.
    EXPECT_EQ(tc3_date(1551113065), "2019-02-25");
    EXPECT_EQ(tc3_date(1735689599), "2024-12-31");  // one second before midnight UTC
    EXPECT_EQ(tc3_date(1735689600), "2025-01-01");
}

}  // namespace
}  // namespace certnook::dns
