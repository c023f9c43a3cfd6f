/*
 * Checks request signing stage by stage: percent encoding, the sorted query, the string to sign,
 * the signature and the finished signed query. Each stage builds on the one before, so a fault in
 * the encoding shows up in the later expectations as well. Expected values are fixed strings,
 * which catches a change that is consistent with itself but no longer matches the API.
 */
#include "dns/alidns_signer.h"

#include <gtest/gtest.h>

namespace certnook::dns {
namespace {

// Letters, digits and "-_.~" pass unchanged. The blank becomes %20 and not "+", and "*" is
// encoded, which is where form encoders often differ.
TEST(AlidnsPercentEncode, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(percent_encode("a b*c~d/e+f="), "a%20b%2Ac~d%2Fe%2Bf%3D");
    EXPECT_EQ(percent_encode("AZaz09-_.~"), "AZaz09-_.~");
    EXPECT_EQ(percent_encode("2016-03-24T16:41:54Z"), "2016-03-24T16%3A41%3A54Z");
    EXPECT_EQ(percent_encode("中"), "%E4%B8%AD");  // UTF-8 bytes, uppercase hex
    // The explicit length 3 keeps the leading NUL; built from the bare literal the string would be
    // empty.
    EXPECT_EQ(percent_encode(std::string("\0&%", 3)), "%00%26%25");
}

// The documented "call illustration" of the Alidns API.
Params documented_example() {
    // Listed out of order, so the canonical query has to do the sorting.
    return {{"Format", "XML"},
            {"AccessKeyId", "testid"},
            {"Action", "DescribeDomainRecords"},
            {"SignatureMethod", "HMAC-SHA1"},
            {"DomainName", "example.com"},
            {"SignatureNonce", "f59ed6a9-83fc-473b-9cc6-99c95df3856e"},
            {"SignatureVersion", "1.0"},
            {"Version", "2015-01-09"},
            {"Timestamp", "2016-03-24T16:41:54Z"}};
}

TEST(AlidnsSigner, DocumentedExample) {
    Params p = documented_example();
    EXPECT_EQ(canonical_query(p),
              "AccessKeyId=testid&Action=DescribeDomainRecords&DomainName=example.com&Format=XML&"
              "SignatureMethod=HMAC-SHA1&SignatureNonce=f59ed6a9-83fc-473b-9cc6-99c95df3856e&"
              "SignatureVersion=1.0&Timestamp=2016-03-24T16%3A41%3A54Z&Version=2015-01-09");
    // The canonical query is encoded a second time here: ":" is %3A in the query and becomes
    // %253A, because its "%" turns into %25.
    EXPECT_EQ(string_to_sign("GET", p),
              "GET&%2F&AccessKeyId%3Dtestid%26Action%3DDescribeDomainRecords%26DomainName%3D"
              "example.com%26Format%3DXML%26SignatureMethod%3DHMAC-SHA1%26SignatureNonce%3D"
              "f59ed6a9-83fc-473b-9cc6-99c95df3856e%26SignatureVersion%3D1.0%26Timestamp%3D"
              "2016-03-24T16%253A41%253A54Z%26Version%3D2015-01-09");
    // The signature is plain Base64, and only signed_query encodes it for transport: "+" becomes
    // %2B, "/" %2F and "=" %3D.
    EXPECT_EQ(sign("GET", p, "testsecret"), "uRpBayPGw0E+4ICT//xqOv/d+pA=");
    EXPECT_TRUE(signed_query("GET", p, "testsecret")
                    .ends_with("&Signature=uRpHwaSEt3J%2B6KQD%2F%2FsvCh%2Fx%2BpI%3D"));
}

// A Signature left over from an earlier signing is skipped, so the result equals that of the
// example without it.
TEST(AlidnsSigner, SignatureParameterIsNeverSigned) {
    Params p = documented_example();
    p["Signature"] = "stale";
    EXPECT_EQ(sign("GET", p, "testsecret"), "uRpBayPGw0E+4ICT//xqOv/d+pA=");
}

// The method is part of the signed text, so the same parameters give different signatures for GET
// and POST. A request signed for one cannot be sent as the other.
TEST(AlidnsSigner, ExtraVectorsForMethodAndSpecialCharacters) {
    Params p{{"AccessKeyId", "testid"},
             {"Action", "AddDomainRecord"},
             {"DomainName", "example.com"},
             {"Format", "JSON"},
             {"RR", "_acme-challenge.sub"},
             {"SignatureMethod", "HMAC-SHA1"},
             {"SignatureNonce", "0f9e8d7c-0000-4000-8000-000000000001"},
             {"SignatureVersion", "1.0"},
             {"TTL", "600"},
             {"Timestamp", "2024-01-01T00:00:00Z"},
             {"Type", "TXT"},
             {"Value", "a b*c~d/e+f="},
             {"Version", "2015-01-09"}};
    EXPECT_NE(canonical_query(p).find("&Value=a%20b%2Ac~d%2Fe%2Bf%3D&"), std::string::npos);
    EXPECT_EQ(sign("GET", p, "testsecret"), "cvJDSK1HarHuNVQPGahPLe+k6Zv=");
    EXPECT_EQ(sign("POST", p, "testsecret"), "4mn2JNXcGu7UkOVAIiniPxUyWrH=");
    EXPECT_NE(sign("POST", p, "othersecret"), "4mn2JNXcGu7UkOVAIiniPxUyWrH=");
}

// Uppercase sorts before lowercase by byte value: "B" is 0x42 and "a" is 0x61. An order that
// ignores case would put "a" before "B" and change the signature.
TEST(AlidnsSigner, SortsNamesByteWiseCaseSensitive) {
    Params p{{"b", "1"}, {"B", "2"}, {"a", "3"}, {"A", "4"}};
    EXPECT_EQ(canonical_query(p), "A=4&B=2&a=3&b=1");
}

}  // namespace
}  // namespace certnook::dns
