// certnook-fetch's reading of the service's answers: every field by its type, so an answer
// of any shape becomes an error with a message, never an exception.
#include "fetch/api_answer.h"

#include <gtest/gtest.h>

#include "crypto/aes_cfb.h"
#include "crypto/encoding.h"
#include "fuzz_finding.h"

namespace certnook::fetch {
namespace {

const std::string kServer = "http://127.0.0.1:8080";
// 32 bytes, the length of an AES-256 key.
const std::string kKey(32, 'k');

// Builds what the reader has to undo: encryption first, then base64. Passing another key gives
// data that decodes well but does not open under kKey.
std::string sealed(const std::string& payload, const std::string& key = kKey) {
    return crypto::base64_encode(crypto::EncryptAES(key, payload).value());
}

// The data goes into the JSON without escaping. That suits base64 and "%%%", but a quote or
// backslash in it would break the envelope.
std::string envelope(const std::string& data) {
    return "{\"code\":200,\"data\":\"" + data + "\",\"msg\":\"\"}";
}

// The rows show which check comes first. A 404 is reported as an HTTP error before its body
// matters, then the body must be an object with a code, then the code must be the number 200, and
// only then is the data looked at. So the text "200" is a refusal even with the message ok, and a
// null code is a refusal too, while an absent code means the answer is no envelope at all.
TEST(FetchApiAnswer, EveryShapeOfAnswerGivesAPayloadOrAnError) {
    struct Case {
        const char* label;
        long status;
        std::string body;
        // Empty when the caller expects no payload. The same answer, code 200 without data, then
        // gives an empty result, but under kKey it is an error.
        std::string key;
        std::string result;  // the payload, or the error's message after "!"
    } cases[] = {
        {"msg not a string (fuzz finding)", 200,
         testing_support::fuzz_finding("api-answer-msg-not-a-string.json"), kKey,
         "!the service refused: a message that is not text"},
        {"refusal with its message", 200, R"({"code":500,"msg":"Name does not exist."})", kKey,
         "!the service refused: Name does not exist."},
        {"refusal without a message", 200, R"({"code":500})", "", "!the service refused: no message"},
        {"a message cannot drive the terminal", 200, "{\"code\":500,\"msg\":\"a\\u001b[2Jb\"}", "",
         "!the service refused: a\\x1b[2Jb"},
        {"code as text", 200, R"({"code":"200","msg":"ok"})", "", "!the service refused: ok"},
        {"code null", 200, R"({"code":null})", "", "!the service refused: no message"},
        {"not JSON", 200, "<html>", kKey, "!the answer from " + kServer +
                                              " is not certnook's JSON envelope"},
        {"an array", 200, "[200]", kKey, "!the answer from " + kServer +
                                             " is not certnook's JSON envelope"},
        {"no code", 200, R"({"msg":"ok"})", kKey, "!the answer from " + kServer +
                                                      " is not certnook's JSON envelope"},
        {"HTTP error", 404, "404 page not found", kKey,
         "!HTTP 404 from " + kServer + ": is this a certnook service?"},
        {"refresh done (no payload expected)", 200, R"({"code":200,"msg":"ok"})", "", ""},
        {"data missing", 200, R"({"code":200,"msg":"ok"})", kKey,
         "!the answer carries no readable data"},
        {"data a number", 200, R"({"code":200,"data":5})", kKey,
         "!the answer carries no readable data"},
        {"data not base64", 200, envelope("%%%"), kKey, "!the answer carries no readable data"},
        {"sealed under another key", 200, envelope(sealed("[]", std::string(32, 'x'))), kKey,
         std::string("!") + kKeyHint},
        {"the payload", 200, envelope(sealed(R"([{"name":"a"}])")), kKey, R"([{"name":"a"}])"},
    };
    for (const auto& c : cases) {
        auto read = read_api_answer(kServer, c.status, c.body, c.key);
        if (c.result.starts_with("!")) {
            // Ends the test at the first row wrongly accepted, since there would be no error to
            // read on the next line.
            ASSERT_FALSE(read) << c.label;
            EXPECT_EQ(read.error().message, c.result.substr(1)) << c.label;
        } else {
            ASSERT_TRUE(read) << c.label << ": " << read.error().message;
            EXPECT_EQ(*read, c.result) << c.label;
        }
    }
}

// The service's refusals of a client name the client and what it asked for; anything else at
// 401 or 403 (a proxy's page, another code inside) stays an HTTP error.
TEST(FetchApiAnswer, RefusalsOfTheClient) {
    // The code inside has to agree with the HTTP status for the answer to count as the service's
    // own refusal. This body sent with status 403 is reported as a plain HTTP error.
    const std::string k401 = R"({"code":401,"msg":"Unauthorized client."})";
    const std::string k403 = R"({"code":403,"msg":"Not allowed for this client."})";
    // The second text is placed as it stands after "may not", so "fetch www" gives "client web1
    // may not fetch www".
    const AskedFor web1_www{"web1", "fetch www"};
    // An empty client name means the request was unsigned. A 401 then explains how to sign, and a
    // 403 gives a general refusal, as there is no client to name.
    const AskedFor unsigned_www{"", "fetch www"};
    struct Case {
        const char* label;
        long status;
        std::string body;
        AskedFor asked;
        std::string message;
    } cases[] = {
        {"401 to a client", 401, k401, web1_www,
         "the service refused client web1: Unauthorized client. (unknown or removed client, "
         "expired, a key it does not hold, or this machine's clock more than the allowed skew "
         "off)"},
        {"403 to a client", 403, k403, web1_www,
         "client web1 may not fetch www: Not allowed for this client."},
        {"403 to a client's refresh", 403, k403, {"web1", "refresh www"},
         "client web1 may not refresh www: Not allowed for this client."},
        {"401 to an unsigned request", 401, k401, unsigned_www,
         "the service requires signed requests (--client NAME --key-file FILE, or "
         "CERTNOOK_FETCH_CLIENT and CERTNOOK_FETCH_KEY_FILE): Unauthorized client."},
        {"403 to an unsigned request", 403, k403, unsigned_www,
         "the service refused: Not allowed for this client."},
        {"a proxy's 401 page", 401, "<html>401</html>", web1_www,
         "HTTP 401 from " + kServer + ": is this a certnook service?"},
        {"another code inside", 403, k401, web1_www,
         "HTTP 403 from " + kServer + ": is this a certnook service?"},
        {"the message cannot drive the terminal", 401, "{\"code\":401,\"msg\":\"a\\u001b[2Jb\"}",
         unsigned_www, "the service requires signed requests (--client NAME --key-file FILE, or "
         "CERTNOOK_FETCH_CLIENT and CERTNOOK_FETCH_KEY_FILE): a\\x1b[2Jb"},
    };
    for (const auto& c : cases) {
        // The key is passed although no row gets as far as opening data: each one is refused by
        // its status and code.
        auto read = read_api_answer(kServer, c.status, c.body, kKey, c.asked);
        ASSERT_FALSE(read) << c.label;
        EXPECT_EQ(read.error().message, c.message) << c.label;
    }
}

TEST(FetchApiAnswer, AnEntryNeedsItsThreeTexts) {
    // info is itself JSON carried as text, and it is handed on unparsed. The same braces given as
    // an object are refused below.
    auto entry = read_entry_payload(R"({"fullchain":"chain","key":"secret","info":"{}"})");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->fullchain, "chain");
    EXPECT_EQ(entry->privkey, "secret");
    EXPECT_EQ(entry->info, "{}");
    // A missing field, a field of the wrong type, JSON that is not an object, and text that is not
    // JSON all end in the same message.
    for (const char* bad : {R"({"fullchain":"chain","key":"secret"})",
                            R"({"fullchain":"chain","key":"secret","info":{}})",
                            R"({"fullchain":1,"key":"secret","info":"{}"})", "[]", "null", ""}) {
        auto read = read_entry_payload(bad);
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error().message, "the entry's answer lacks fullchain, key or info") << bad;
    }
}

}  // namespace
}  // namespace certnook::fetch
