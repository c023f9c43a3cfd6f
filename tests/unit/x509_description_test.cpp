/*
 * Tests the JSON description of a certificate from three sides. Stored certificates must give
 * their recorded text exactly; certificates generated from a CertRecipe must show chosen member
 * values; malformed or damaged input must be handled through the returned result. For generated
 * cases a recipe is edited by with, built into DER with a shared key and described, and value_of
 * then cuts single members out of the JSON text for comparison.
 */
#include "x509/description.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "x509/pem_block.h"
#include "store_test_certs.h"

namespace certnook::x509 {
namespace {

using store::testing::CertRecipe;
using store::testing::KeyType;

// The JSON value text of the first member called `key` (top-level members come before the
// nested names that share their key).
std::string value_of(const std::string& json, const std::string& key) {
    // Quotes and colon are part of the search, so asking for Extensions does not stop at
    // ExtraExtensions. It relies on there being no space before the colon.
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "<absent>";
    // The 3 skips the two quotes and the colon.
    size_t start = at + key.size() + 3, i = start;
    int depth = 0;
    bool in_string = false;
    // Finds the end of the value by tracking strings and nesting. In [[2,5,29,17]] the commas are
    // at depth 2 and are passed over; the first comma at depth 0 ends the value.
    for (; i < json.size(); ++i) {
        char c = json[i];
        if (in_string) {
            // Skips the escaped character too, so \" inside a string does not end it.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']') {
            // A closing bracket at depth 0 belongs to the enclosing object: the value was its last
            // member.
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0)
            break;
    }
    return json.substr(start, i - start);
}

TEST(CertDescription, EveryVectorMatchesByteForByte) {
    // Counted so that a directory without vectors cannot pass unnoticed.
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(CERTNOOK_TESTDATA_DIR "/x509")) {
        if (entry.path().extension() != ".pem") continue;
        // The stem pairs the files: custom-leaf.pem is compared with custom-leaf.info.json.
        std::string stem = entry.path().stem().string();
        SCOPED_TRACE(stem);
        auto block = first_pem_block(store::testing::testdata("x509/" + stem + ".pem"));
        ASSERT_TRUE(block);
        auto info = describe_certificate(block->bytes);
        ASSERT_TRUE(info) << info.error().message;
        EXPECT_EQ(*info, store::testing::testdata("x509/" + stem + ".info.json"));
        ++checked;
    }
    EXPECT_GE(checked, 11);
}

struct FieldCase {
    // Becomes part of the test name, so it must be unique and use only letters, digits and
    // underscores.
    std::string label;
    CertRecipe recipe;
    std::vector<std::pair<std::string, std::string>> expected;  // member, JSON value text
};

class GeneratedCertificate : public ::testing::TestWithParam<FieldCase> {};

TEST_P(GeneratedCertificate, DescribesFields) {
    const FieldCase& c = GetParam();
    auto info =
        describe_certificate(store::testing::make_cert_der(c.recipe, store::testing::shared_key(c.recipe.key)));
    ASSERT_TRUE(info) << info.error().message;
    // The comparison is on JSON text, so strings are expected with their quotes and a missing
    // member reads as <absent>.
    for (const auto& [member, value] : c.expected)
        EXPECT_EQ(value_of(*info, member), value) << member;
}

// Starts from the default recipe, so a case shows only what it changes.
CertRecipe with(std::function<void(CertRecipe&)> edit) {
    CertRecipe recipe;
    edit(recipe);
    return recipe;
}

// The first case fixes what a plain certificate gives, including which absent lists are null. The
// serial number case uses 2^159 - 1, far beyond 64 bits, which must appear with all its digits and
// without quotes.
INSTANTIATE_TEST_SUITE_P(
    Fields, GeneratedCertificate,
    ::testing::Values(
        FieldCase{"times_and_absent_lists",
                  CertRecipe{},
                  {{"NotBefore", "\"2025-01-01T00:00:00Z\""},
                   {"NotAfter", "\"2025-03-01T12:00:00Z\""},
                   {"Version", "3"},
                   {"Extensions", "null"},
                   {"ExtraExtensions", "null"},
                   {"EmailAddresses", "null"},
                   {"ExtraNames", "null"},
                   {"KeyUsage", "0"},
                   {"BasicConstraintsValid", "false"},
                   {"MaxPathLen", "0"},
                   {"SubjectKeyId", "null"},
                   {"PolicyIdentifiers", "null"},
                   {"Policies", "null"}}},
        FieldCase{"version1_and_far_times",
                  with([](CertRecipe& s) {
                      // X.509 encodes the version as one less than its number, so 0 is described
                      // as 1.
                      s.version = 0;
                      s.not_before = "19991231235959Z";
                      // Needs the form with a four-digit year, as the two-digit form in
                      // certificates ends at 2049.
                      s.not_after = "99991231235959Z";
                  }),
                  {{"Version", "1"},
                   {"NotBefore", "\"1999-12-31T23:59:59Z\""},
                   {"NotAfter", "\"9999-12-31T23:59:59Z\""}}},
        FieldCase{
            "big_serial_is_a_bare_number",
            with([](CertRecipe& s) { s.serial_hex = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"; }),
            {{"SerialNumber", "730750818665451459101842416358141509827966271487"}}},
        FieldCase{"ecdsa_p256",
                  with([](CertRecipe& s) { s.key = KeyType::kEcP256; }),
                  {{"SignatureAlgorithm", "10"}, {"PublicKeyAlgorithm", "3"}, {"Curve", "{}"}}},
        FieldCase{"ed25519",
                  with([](CertRecipe& s) { s.key = KeyType::kEd25519; }),
                  {{"SignatureAlgorithm", "16"}, {"PublicKeyAlgorithm", "4"}}},
        FieldCase{"ca_with_zero_path_length",
                  with([](CertRecipe& s) {
                      // KeyUsage sets one bit per usage: keyCertSign is bit 5 (32), cRLSign bit 6
                      // (64) and decipherOnly bit 8 (256), together 352. MaxPathLenZero tells an
                      // explicit length of 0 from an absent one, since MaxPathLen is 0 in both
                      // cases.
                      s.extensions = {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                      {NID_key_usage, "critical,keyCertSign,cRLSign,decipherOnly"}};
                  }),
                  {{"BasicConstraintsValid", "true"},
                   {"IsCA", "true"},
                   {"MaxPathLen", "0"},
                   {"MaxPathLenZero", "true"},
                   {"KeyUsage", "352"},
                   {"UnhandledCriticalExtensions", "null"}}},
        FieldCase{"san_without_usable_names_is_unhandled_when_critical",
                  with([](CertRecipe& s) {
                      // An otherName fills none of the described name lists, so the critical
                      // extension is reported as unhandled by its identifier, 2.5.29.17.
                      s.extensions = {{NID_subject_alt_name, "critical,otherName:1.2.3.4;UTF8:x"}};
                  }),
                  {{"UnhandledCriticalExtensions", "[[2,5,29,17]]"}, {"DNSNames", "null"}}},
        FieldCase{"san_addresses",
                  with([](CertRecipe& s) {
                      // The IPv4-mapped address is described in its IPv4 form. In the URI, %41
                      // decodes to A, so Fragment is fA while RawFragment keeps the escape.
                      s.extensions = {{NID_subject_alt_name,
                                       "critical,DNS:a.example,IP:::ffff:1.2.3.4,IP:fe80::1:0:0:5,"
                                       "URI:urn:example:x?q#f%41"}};
                  }),
                  {{"UnhandledCriticalExtensions", "null"},
                   {"DNSNames", "[\"a.example\"]"},
                   {"IPAddresses", "[\"1.2.3.4\",\"fe80::1:0:0:5\"]"},
                   {"Opaque", "\"example:x\""},
                   {"RawQuery", "\"q\""},
                   {"Fragment", "\"fA\""},
                   {"RawFragment", "\"f%41\""}}},
        FieldCase{"policy_arc_beyond_31_bits_has_text_only",
                  with([](CertRecipe& s) {
                      // SEQUENCE { PolicyInformation { 1.2.99999999999999999999 } }
                      s.extensions = {{NID_certificate_policies,
                                       "DER:30:0F:30:0D:06:0B:2A:8A:EB:E3:D7:C5:D6:98:BF:FF:7F"}};
                  }),
                  {{"PolicyIdentifiers", "[]"}, {"Policies", "[\"1.2.99999999999999999999\"]"}}}),
    [](const auto& test) { return test.param.label; });

TEST(CertDescription, RefusesMalformedCertificates) {
    CertRecipe ec;
    ec.key = KeyType::kEcP256;
    std::string good = store::testing::make_cert_der(ec, store::testing::shared_key(ec.key));
    std::string mismatched = good;
    // The outer algorithm identifier sits just before the signature; change its last OID arc.
    size_t outer_alg = mismatched.rfind(std::string("\x2a\x86\x48\xce\x3d\x04\x03\x02", 8));
    // Turns ecdsa-with-SHA256 (1.2.840.10045.4.3.2) into ecdsa-with-SHA384 (last arc 3). Searching
    // from the end leaves the copy inside the signed part alone, so the two disagree.
    mismatched[outer_alg + 7] = '\x03';
    // The indefinite length case replaces the tag and first length byte with 30 80, a BER form
    // that DER forbids. The "not a sequence" case is a complete OCTET STRING, so only its type is
    // wrong.
    struct Case {
        const char* label;
        std::string der;
    } cases[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing data", good + '\0'},
        {"indefinite length", "\x30\x80" + good.substr(2)},
        {"not a sequence", "\x04\x02\x01\x02"},
        {"algorithms differ", mismatched},
    };
    for (const auto& c : cases) {
        auto info = describe_certificate(c.der);
        ASSERT_FALSE(info) << c.label;
        // Searching backwards from position 0 can match only there, which makes this a test for
        // the prefix.
        EXPECT_EQ(info.error().message.rfind("x509: ", 0), 0u)
            << c.label << ": " << info.error().message;
    }
}

}  // namespace
}  // namespace certnook::x509

namespace certnook::x509 {
namespace {

// Damaged certificates must give an "x509: " error or a description, never a crash or a read
// beyond the input (the sanitizer build checks the latter).
TEST(CertDescription, SurvivesEveryTruncationAndByteDamage) {
    for (const char* name : {"custom-leaf"}) {  // the vector with every kind of extension
        SCOPED_TRACE(name);
        std::string der =
            first_pem_block(store::testing::testdata(std::string("x509/") + name + ".pem"))->bytes;
        // Either outcome is accepted, because some changes, such as one within the signature
        // value, can leave the structure readable. Only an error's prefix is checked.
        auto check = [](const std::string& input) {
            auto info = describe_certificate(input);
            if (!info) {
                EXPECT_EQ(info.error().message.rfind("x509: ", 0), 0u) << info.error().message;
            }
        };
        // Stops one byte short of the full length, so the input is always incomplete.
        for (size_t len = 0; len < der.size(); ++len) check(der.substr(0, len));
        for (size_t i = 0; i < der.size(); ++i) {
            // 0x01 changes a byte by one, so a length can become slightly wrong; 0xff inverts it,
            // turning the tag 0x30 into 0xcf.
            for (int flip : {0x01, 0xff}) {
                // A fresh copy per change keeps the damage to one byte at a time.
                std::string damaged = der;
                damaged[i] = static_cast<char>(static_cast<unsigned char>(damaged[i]) ^ flip);
                check(damaged);
            }
        }
    }
}

}  // namespace
}  // namespace certnook::x509
