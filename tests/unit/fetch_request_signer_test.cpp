// certnook-fetch's signed requests: the header fields it sends verify with the service's own
// verifier over the path and query as the service receives them, the key file is read and
// written with care, and refusals of the client are worded for the person at the terminal.
#include "fetch/request_signer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <mutex>

#include "clients/request_signature.h"
#include "crypto/encoding.h"
#include "crypto/token_unwrap.h"
#include "crypto_test_support.h"
#include "fetch/api_client.h"
#include "platform/fs.h"
#include "platform/staged_file.h"
#include "support/loopback_server.h"
#include "support/platform_quirks.h"
#include "support/scratch_dir.h"

namespace certnook::fetch {
namespace {

using std::chrono::sys_seconds;

const sys_seconds kNow{std::chrono::seconds(1765950000)};

clients::SigningKey new_key() {
    auto key = clients::SigningKey::Generate();
    EXPECT_TRUE(key) << key.error().message;
    return std::move(*key);
}

clients::ClientSet one_client(const std::string& name, const clients::SigningKey& key) {
    auto record = std::make_shared<clients::ClientRecord>();
    record->name = name;
    record->keys = {key.public_raw()};
    record->entries = {"*"};
    clients::ClientSet set;
    set.by_name[name] = record;
    return set;
}

// "Name: value" to value.
std::string field(const std::vector<std::string>& headers, const std::string& name) {
    for (const auto& h : headers)
        if (h.starts_with(name + ": ")) return h.substr(name.size() + 2);
    ADD_FAILURE() << "no " << name;
    return {};
}

clients::ReceivedSignature received(const std::vector<std::string>& headers) {
    return {field(headers, "Signature-Input"), field(headers, "Signature")};
}

TEST(FetchRequestSigner, HeadersVerifyOverThePathAndQueryAsSent) {
    const auto key = new_key();
    const RequestSigner signer("web1", key);
    const auto clients = one_client("web1", key);
    struct Case {
        std::string url;
        clients::RequestLine line;  // what the service sees
    } cases[] = {
        {"http://127.0.0.1:1/api/v1/cert?name=www&token=ab01",
         {"GET", "/api/v1/cert", "name=www&token=ab01"}},
        // A proxy's prefix, escapes and all, and an escaped entry name.
        {"http://h:1/base%20x/api/v1/cert?name=a%2Fb%20c&token=ff",
         {"GET", "/base%20x/api/v1/cert", "name=a%2Fb%20c&token=ff"}},
        {"https://h/p/api/v1/domain/list?token=ab", {"GET", "/p/api/v1/domain/list", "token=ab"}},
        {"http://h:1/api/v1/refresh?name=www", {"GET", "/api/v1/refresh", "name=www"}},
        {"http://[::1]:2", {"GET", "/", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto headers = signer.Headers("GET", c.url, kNow);
        ASSERT_TRUE(headers) << headers.error().message;
        EXPECT_NE(field(*headers, "Signature-Input").find("keyid=\"web1\""), std::string::npos);
        clients::NonceCache nonces;
        auto ok = clients::verify_request(c.line, received(*headers), clients, nonces, {}, kNow);
        EXPECT_TRUE(ok) << ok.error();
        // Each covered component counts: another method, path or query is another request.
        for (auto other : {clients::RequestLine{"HEAD", c.line.path, c.line.query},
                           clients::RequestLine{"GET", c.line.path + "x", c.line.query},
                           clients::RequestLine{"GET", c.line.path, c.line.query + "&x=1"}}) {
            clients::NonceCache fresh;
            EXPECT_FALSE(
                clients::verify_request(other, received(*headers), clients, fresh, {}, kNow));
        }
    }
    // Two signatures of one request carry two nonces: the second is no replay.
    clients::NonceCache nonces;
    const clients::RequestLine line{"GET", "/api/v1/cert", "name=www"};
    for (int i = 0; i < 2; ++i) {
        auto headers = signer.Headers("GET", "http://h:1/api/v1/cert?name=www", kNow);
        ASSERT_TRUE(headers);
        auto ok = clients::verify_request(line, received(*headers), clients, nonces, {}, kNow);
        EXPECT_TRUE(ok) << i << ": " << ok.error();
    }
}

// What the service receives: each instance gets a signature over its own prefix and a nonce of
// its own, the token rides along on a refresh once the public key is known, and a refusal of
// the client names it and the refused action.
class FetchSignedWire : public ::testing::Test {
  protected:
    struct Seen {
        std::string target;
        clients::ReceivedSignature signature;
    };

    void record(const httplib::Request& req) {
        std::lock_guard lock(mu_);
        Seen s{req.target, {}};
        if (req.has_header("Signature-Input"))
            s.signature.signature_input = req.get_header_value("Signature-Input");
        if (req.has_header("Signature")) s.signature.signature = req.get_header_value("Signature");
        seen_.push_back(std::move(s));
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // The request line the service sees, from the raw target.
    static clients::RequestLine line(const std::string& target) {
        const size_t q = target.find('?');
        return {"GET", target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1)};
    }

    testing_support::LoopbackServer failing_{[this](httplib::Server& s) {
        s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 503;
        });
    }};
    testing_support::LoopbackServer answering_{[this](httplib::Server& s) {
        s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = status_;
            res.set_content(body_, "application/json");
        });
    }};
    std::mutex mu_;
    std::vector<Seen> seen_;
    int status_ = 200;
    std::string body_ = R"({"code":200,"msg":"Success"})";
    clients::SigningKey key_ = new_key();
};

TEST_F(FetchSignedWire, EachInstanceGetsItsOwnSignature) {
    // Every character a signed prefix may hold goes out as written.
    const std::string prefix = "/edge%20a;v=1/~u!$'()*+=:&-._";
    auto client = ApiClient::Create({failing_.url(prefix), answering_.url("/b/c")}, "",
                                    [](const std::string&) {}, RequestSigner("web1", key_));
    ASSERT_TRUE(client) << client.error().message;
    ASSERT_TRUE(client->Refresh("a b/c"));
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, prefix + "/api/v1/refresh?name=a%20b%2Fc");
    EXPECT_EQ(requests[1].target, "/b/c/api/v1/refresh?name=a%20b%2Fc");
    const auto clients = one_client("web1", key_);
    clients::NonceCache nonces;  // one cache for both: the nonces differ
    for (const auto& r : requests) {
        auto ok = clients::verify_request(line(r.target), r.signature, clients, nonces, {},
                                          std::chrono::floor<std::chrono::seconds>(
                                              std::chrono::system_clock::now()));
        EXPECT_TRUE(ok) << r.target << ": " << ok.error();
    }
}

TEST_F(FetchSignedWire, RefreshCarriesATokenOnceThePublicKeyIsKnown) {
    const auto& rsa = testing_support::test_key();
    const std::string public_text =
        crypto::base64_encode(*crypto::rsa_public_pkcs1_der(rsa.key.get()));
    for (bool with_key : {false, true}) {
        SCOPED_TRACE(with_key ? "public key" : "no public key");
        seen_.clear();
        auto client = ApiClient::Create({answering_.url("")}, with_key ? public_text : "",
                                        [](const std::string&) {});
        ASSERT_TRUE(client) << client.error().message;
        ASSERT_TRUE(client->Refresh("www"));
        const auto requests = seen();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_FALSE(requests[0].signature.present());
        const std::string prefix = "/api/v1/refresh?name=www";
        if (!with_key) {
            EXPECT_EQ(requests[0].target, prefix);
            continue;
        }
        ASSERT_TRUE(requests[0].target.starts_with(prefix + "&token=")) << requests[0].target;
        // A real token: it unwraps under the service's private key to an AES key.
        const std::string wrapped =
            crypto::hex_decode_prefix(requests[0].target.substr(prefix.size() + 7));
        ASSERT_EQ(wrapped.size(), rsa.size);
        crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(rsa.key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
        unsigned char out[512];
        size_t out_len = sizeof out;
        ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), out, &out_len,
                                   reinterpret_cast<const unsigned char*>(wrapped.data()),
                                   wrapped.size()),
                  1);
        EXPECT_EQ(out_len, 32u);
    }
}

TEST_F(FetchSignedWire, RefusalsNameTheClientAndTheAction) {
    auto client = ApiClient::Create({answering_.url("")}, "", [](const std::string&) {},
                                    RequestSigner("web1", key_));
    ASSERT_TRUE(client);
    status_ = 403;
    body_ = R"({"code":403,"msg":"Not allowed for this client."})";
    auto refused = client->Refresh("www");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "client web1 may not refresh www: Not allowed for this client.");
    status_ = 401;
    body_ = R"({"code":401,"msg":"Unauthorized client."})";
    refused = client->Refresh("www");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(
        "the service refused client web1: Unauthorized client. (unknown or removed client"))
        << refused.error().message;
}

class FetchKeyFile : public testing_support::ScratchDir {};

TEST_F(FetchKeyFile, KeygenWritesAnOwnerOnlyKeyOnce) {
    auto line = WriteNewKeyFile(path("client.pem"));
    ASSERT_TRUE(line) << line.error().message;
    if (!testing_support::under_wine()) {  // Wine keeps no ACLs: every file reads 0644
        EXPECT_EQ(mode("client.pem"), 0600);
    }
    auto raw = clients::parse_public_key(*line);
    ASSERT_TRUE(raw) << raw.error().message;
    auto key = ReadKeyFile(path("client.pem"));
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->public_raw(), *raw);

    // Never over an existing file, whatever it holds.
    const std::string before = read("client.pem");
    auto again = WriteNewKeyFile(path("client.pem"));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("exists; keygen never replaces a key"),
              std::string::npos);
    EXPECT_EQ(read("client.pem"), before);
    write("other", "not a key");
    EXPECT_FALSE(WriteNewKeyFile(path("other")));
    EXPECT_EQ(read("other"), "not a key");
    EXPECT_FALSE(WriteNewKeyFile(path("missing/k.pem")));
    // Nothing left behind by the refusals.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path(""))) ++files;
    EXPECT_EQ(files, 2u);
}

// A file that appears between the check and the rename is not replaced either.
TEST_F(FetchKeyFile, TheFinalStepNeverReplaces) {
    auto staged = platform::StagedFile::write(path("k.pem"), "new", 0600, {}, true);
    ASSERT_TRUE(staged);
    write("k.pem", "theirs");
    bool exists = false;
    EXPECT_FALSE(staged->commit_new(&exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(read("k.pem"), "theirs");

    auto fresh = platform::StagedFile::write(path("n.pem"), "new", 0600, {}, true);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->commit_new(&exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(read("n.pem"), "new");
    if (!testing_support::under_wine()) {
        EXPECT_EQ(mode("n.pem"), 0600);
    }
}

TEST_F(FetchKeyFile, UnusableKeyFilesSayWhyWithoutTheKey) {
    const auto key = new_key();
    const std::string public_line = clients::format_public_key(key.public_raw());
    // An RSA key in PKCS#8, as `openssl genpkey -algorithm rsa` writes it.
    crypto::PkeyPtr rsa_key(EVP_PKEY_dup(testing_support::test_key().key.get()));
    const std::string rsa_pem = [&] {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, rsa_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(n));
        BIO_free(bio);
        return pem;
    }();
    const std::string secret_part = rsa_pem.substr(40, 40);
    struct Case {
        const char* file;
        std::string content;  // empty: no file
        const char* message;
    } cases[] = {
        {"missing.pem", "", "cannot read the key file"},
        {"line.pub", public_line + "\n", "holds a public key; --key-file takes the client's"},
        {"spki.pem", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n",
         "holds a public key"},
        {"enc.pem", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + secret_part +
                        "\n-----END ENCRYPTED PRIVATE KEY-----\n",
         "holds an encrypted private key"},
        {"rsa.pem", rsa_pem, "holds no Ed25519 private key in PKCS#8 PEM"},
        {"junk.pem", "hello", "holds no Ed25519 private key in PKCS#8 PEM"},
        {"huge.pem", std::string(kMaxKeyFileBytes + 1, 'a'), "is too large to be a private key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (!c.content.empty()) write(c.file, c.content);
        auto read_key = ReadKeyFile(path(c.file));
        ASSERT_FALSE(read_key);
        EXPECT_NE(read_key.error().message.find(c.message), std::string::npos)
            << read_key.error().message;
        EXPECT_EQ(read_key.error().message.find(secret_part), std::string::npos);
    }
    auto folder = ReadKeyFile(path(""));
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().message.find("is a folder"), std::string::npos);
}

}  // namespace
}  // namespace certnook::fetch
