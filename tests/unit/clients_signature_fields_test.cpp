#include "clients/signature_fields.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"

namespace certnook::clients {
namespace {

const std::string kGoodInput =
    "certnook=(\"@method\" \"@path\" \"@query\");created=1765950000;"
    "nonce=\"Y2VydG5vb2stbm9uY2UtMTY\";keyid=\"web1\";alg=\"ed25519\"";

TEST(ClientSignatureFields, ParsesTheSignersFieldAndKeepsItsValueAsSent) {
    auto p = parse_signature_input(kGoodInput, kSignatureLabel);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->components, (std::vector<std::string>{"@method", "@path", "@query"}));
    EXPECT_EQ(p->created, 1765950000);
    EXPECT_FALSE(p->expires);
    EXPECT_EQ(p->nonce, "Y2VydG5vb2stbm9uY2UtMTY");
    EXPECT_EQ(p->keyid, "web1");
    EXPECT_EQ(p->alg, "ed25519");
    EXPECT_EQ(p->serialized, kGoodInput.substr(std::string("certnook=").size()));
    // The signer's serialisation is what the parser reads back.
    EXPECT_EQ(serialize_signature_params(*p), p->serialized);
}

TEST(ClientSignatureFields, FindsItsMemberAmongOthersAndKeepsUnknownParametersSigned) {
    const std::string field =
        "sig1=(\"@authority\");created=1;tag=\"x\",\tcertnook=(\"@method\");created=-5;"
        "expires=1765950300;tag=\"app\";x=?0;y;z=tok/en:1;d=1.5 , other=:AAAA:;q=12";
    auto p = parse_signature_input(field, "certnook");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->components, std::vector<std::string>{"@method"});
    EXPECT_EQ(p->created, -5);
    EXPECT_EQ(p->expires, 1765950300);
    EXPECT_FALSE(p->nonce);
    EXPECT_EQ(p->serialized,
              "(\"@method\");created=-5;expires=1765950300;tag=\"app\";x=?0;y;z=tok/en:1;d=1.5");
    auto other = parse_signature_input(field, "sig1");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->components, std::vector<std::string>{"@authority"});
    // Escapes are read; the serialised value keeps them as sent.
    auto escaped = parse_signature_input(R"(certnook=("a\"b\\c");keyid="k\\")", "certnook");
    ASSERT_TRUE(escaped) << escaped.error().message;
    EXPECT_EQ(escaped->components, std::vector<std::string>{"a\"b\\c"});
    EXPECT_EQ(escaped->keyid, "k\\");
    EXPECT_EQ(escaped->serialized, R"(("a\"b\\c");keyid="k\\")");
    SignatureParams round;
    round.components = {"a\"b\\c"};
    round.keyid = "k\\";
    EXPECT_EQ(serialize_signature_params(round), escaped->serialized);
    // An empty inner list is well formed.
    auto empty = parse_signature_input("certnook=();created=1", "certnook");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->components.empty());
}

TEST(ClientSignatureFields, SignatureIsTheByteSequenceOfItsMember) {
    const std::string sig(64, '\x5a');
    const std::string b64 = crypto::base64_encode(sig);
    auto got = parse_signature("other=:AAAA:, certnook=:" + b64 + ":", kSignatureLabel);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, sig);
    struct Case {
        const char* what;
        std::string field;
        const char* says;
    } cases[] = {
        {"missing label", "other=:" + b64 + ":", "no member labelled certnook"},
        {"a string", "certnook=\"" + b64 + "\"", "not a byte sequence"},
        {"an inner list", "certnook=(:" + b64 + ":)", "not a byte sequence"},
        {"a boolean", "certnook", "not a byte sequence"},
        {"unclosed", "certnook=:" + b64, "not closed"},
        {"unpadded", "certnook=:" + b64.substr(0, b64.size() - 2) + ":", "base64"},
        {"url alphabet", "certnook=:ab-_:", "not closed"},
        {"with parameters", "certnook=:" + b64 + ":;x=1", "parameters"},
        {"twice", "certnook=:AAAA:, certnook=:" + b64 + ":", "twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_signature(c.field, kSignatureLabel);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    }
}

TEST(ClientSignatureFields, RefusesMalformedAndHostileInput) {
    struct Case {
        const char* what;
        std::string field;
        const char* says;
    } cases[] = {
        {"empty", "", "empty"},
        {"only spaces", " \t ", "empty"},
        {"missing label", "sig1=(\"@method\");created=1", "no member labelled certnook"},
        {"label in capitals", "Certnook=(\"@method\")", "lowercase"},
        {"duplicate labels", "certnook=(\"@method\"), certnook=(\"@path\")", "twice"},
        {"duplicate labels, other first", "a=1, a=2, certnook=()", "twice"},
        {"duplicate parameter", "certnook=();created=1;created=2", "twice"},
        {"a string, not a list", "certnook=\"@method\"", "not an inner list"},
        {"an integer, not a list", "certnook=1", "not an inner list"},
        {"a token component", "certnook=(@method)", "no known type"},
        {"an integer component", "certnook=(1)", "not a string"},
        {"component with parameters", "certnook=(\"@query-param\";name=\"a\")", "parameters"},
        {"created a string", "certnook=();created=\"1\"", "created is not an integer"},
        {"created a decimal", "certnook=();created=1.5", "created is not an integer"},
        {"nonce an integer", "certnook=();nonce=5", "nonce is not a string"},
        {"keyid a token", "certnook=();keyid=web1", "keyid is not a string"},
        {"alg a byte sequence", "certnook=();alg=:AAAA:", "alg is not a string"},
        {"unterminated string", "certnook=(\"@method)", "not closed"},
        {"unterminated list", "certnook=(\"@method\"", "not closed"},
        {"string ends in backslash", "certnook=(\"a\\", "not closed"},
        {"bad escape", "certnook=(\"a\\n\")", "escape"},
        {"control in string", "certnook=(\"a\tb\")", "printable ASCII"},
        {"non-ASCII", "certnook=(\"caf\xc3\xa9\")", "printable ASCII"},
        {"NUL", std::string("certnook=(\"a\0\")", 14), "printable ASCII"},
        {"line break", "certnook=();created=1\r\nx=1", "printable ASCII"},
        {"16-digit integer", "certnook=();created=1234567890123456", "15 digits"},
        {"huge integer", "certnook=();created=" + std::string(1000, '9'), "15 digits"},
        {"leading zero", "certnook=();created=01", "leading zero"},
        {"minus zero", "certnook=();created=-0", "-0"},
        {"lone minus", "certnook=();created=-", "no digits"},
        {"two spaces in list", "certnook=(\"a\"  \"b\")", "spaces"},
        {"space after paren", "certnook=( \"a\")", "spaces"},
        {"space before paren", "certnook=(\"a\" )", "spaces"},
        {"items without space", "certnook=(\"a\"\"b\")", "one space"},
        {"space after semicolon", "certnook=(); created=1", "space follows"},
        {"space around equals", "certnook= ()", "no known type"},
        {"trailing comma", "certnook=(),", "ends with a comma"},
        {"missing comma", "certnook=() a=1", "comma"},
        {"semicolon separator", "a=1;b=2;certnook", "no member labelled"},
        {"true written out", "certnook=();x=?1", "without `=?1`"},
        {"bad boolean", "certnook=();x=?2", "boolean"},
        {"missing value", "certnook=();created=", "missing"},
        {"oversized", "certnook=();tag=\"" + std::string(100 * 1024, 'a') + "\"", "longer than"},
        {"just over the bound",
         "certnook=();tag=\"" + std::string(kMaxSignatureFieldBytes - 17, 'a') + "\"",
         "longer than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_signature_input(c.field, kSignatureLabel);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    }
    // At the bound itself the field is still read.
    EXPECT_TRUE(parse_signature_input(
        "certnook=();tag=\"" + std::string(kMaxSignatureFieldBytes - 18, 'a') + "\"",
        kSignatureLabel));
}

}  // namespace
}  // namespace certnook::clients
