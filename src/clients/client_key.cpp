#include "clients/client_key.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <utility>

#include "crypto/encoding.h"
#include "crypto/ossl.h"

namespace certnook::clients {
namespace {

// Far more than any key text: an SPKI PEM of an Ed25519 key is about 113 bytes.
constexpr size_t kMaxKeyText = 8192;
constexpr std::string_view kPrefix = "ed25519:";
constexpr std::string_view kPublicPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPublicPemEnd = "-----END PUBLIC KEY-----";
constexpr std::string_view kPrivatePemBegin = "-----BEGIN PRIVATE KEY-----";

constexpr const char* kPrivateRefused =
    "this is a private key, which stays on the client: give its public key instead (the line "
    "`certnook-fetch keygen` printed, or what `openssl pkey -pubout` prints)";

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n";
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kSpace);
    return s.substr(b, e - b + 1);
}

crypto::BioPtr memory_bio(std::string_view text) {
    return crypto::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The name of a key's type for an error message ("RSA", "EC", ...).
std::string key_type_name(const EVP_PKEY* pkey) {
    const char* name = EVP_PKEY_get0_type_name(pkey);
    if (name && *name) return name;
    const char* sn = OBJ_nid2sn(EVP_PKEY_get_base_id(pkey));
    return sn ? sn : "unknown";
}

// Whether `der` is a whole DER private key of any type (PKCS#8 or a traditional form).
bool parses_as_private_der(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    crypto::PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return key != nullptr;
}

// The raw public key of an Ed25519 EVP_PKEY.
std::optional<std::string> raw_public(const EVP_PKEY* pkey) {
    std::string raw(kRawKeyBytes, '\0');
    size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(raw.data()), &len) !=
            1 ||
        len != kRawKeyBytes) {
        ERR_clear_error();
        return std::nullopt;
    }
    return raw;
}

// Passphrase callback that never asks: an encrypted PEM fails instead of prompting.
int no_passphrase(char*, int, int, void*) {
    return -1;
}

Result<std::string> parse_spki_pem(std::string_view text) {
    size_t end = text.find(kPublicPemEnd);
    if (end == std::string_view::npos) return fail("the PUBLIC KEY block has no END line");
    if (!trim(text.substr(end + kPublicPemEnd.size())).empty())
        return fail("text follows the public key's END line");
    auto bio = memory_bio(text);
    if (!bio) return fail(crypto::openssl_error("cannot read the key"));
    crypto::PkeyPtr pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr));
    if (!pkey) {
        ERR_clear_error();
        return fail("the PUBLIC KEY block does not decode to a public key");
    }
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519)
        return fail("the key is of type " + key_type_name(pkey.get()) +
                    "; a client key must be Ed25519");
    auto raw = raw_public(pkey.get());
    if (!raw) return fail("cannot read the Ed25519 public key");
    return std::move(*raw);
}

std::string sha256(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace

Result<std::string> parse_public_key(std::string_view text) {
    if (text.size() > kMaxKeyText) return fail("the key text is too long to be a public key");
    std::string_view t = trim(text);
    if (t.empty()) return fail("the key is empty");
    // Any PEM private key (PKCS#8, encrypted, traditional RSA/EC, OpenSSH).
    if (t.find("PRIVATE KEY") != std::string_view::npos) return fail(kPrivateRefused);
    if (t.starts_with("-----BEGIN ")) {
        if (!t.starts_with(kPublicPemBegin))
            return fail("not a key this service takes: give `ed25519:<base64>` or a PEM "
                        "\"PUBLIC KEY\" block");
        return parse_spki_pem(t);
    }
    std::string_view b64 = t;
    bool prefixed = t.starts_with(kPrefix);
    if (prefixed) b64.remove_prefix(kPrefix.size());
    auto bytes = crypto::base64_decode(b64);
    // Re-encoding must give the text back, so one key has one spelling.
    if (bytes && crypto::base64_encode(*bytes) != b64) bytes.reset();
    if (bytes && parses_as_private_der(*bytes)) return fail(kPrivateRefused);
    if (!prefixed)
        return fail("not a key this service takes: give `ed25519:<base64 of the 32-byte key>` "
                    "or a PEM \"PUBLIC KEY\" block");
    if (!bytes) return fail("the text after `ed25519:` is not padded standard base64");
    // 64 bytes is the private seed followed by the public key (libsodium's secret key form).
    if (bytes->size() == 2 * kRawKeyBytes) return fail(kPrivateRefused);
    if (bytes->size() != kRawKeyBytes)
        return fail("an Ed25519 public key is 32 bytes; this one is " +
                    std::to_string(bytes->size()));
    // OpenSSL's own check of the length and type (an encoding that is no point on the curve
    // is only found out when a signature fails to verify under it).
    crypto::PkeyPtr pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(bytes->data()),
        bytes->size()));
    if (!pkey) {
        ERR_clear_error();
        return fail("not an Ed25519 public key");
    }
    return std::move(*bytes);
}

std::string format_public_key(std::string_view raw) {
    return std::string(kPrefix) + crypto::base64_encode(raw);
}

std::string key_fingerprint(std::string_view raw) {
    return crypto::hex_encode(sha256(raw)).substr(0, 16);
}

bool ed25519_verify(std::string_view raw_public, std::string_view message,
                    std::string_view signature) {
    if (raw_public.size() != kRawKeyBytes || signature.size() != kSignatureBytes) return false;
    crypto::PkeyPtr pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_public.data()),
        raw_public.size()));
    crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
    bool ok = pkey && ctx &&
              EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1;
    ERR_clear_error();
    return ok;
}

struct SigningKey::Impl {
    crypto::PkeyPtr pkey;
    std::string public_raw;
};

SigningKey::SigningKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Result<SigningKey> SigningKey::Generate() {
    crypto::PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!pkey) return fail(crypto::openssl_error("cannot make an Ed25519 key"));
    auto pub = raw_public(pkey.get());
    if (!pub) return fail("cannot read the new key's public half");
    auto impl = std::make_shared<Impl>();
    impl->pkey = std::move(pkey);
    impl->public_raw = std::move(*pub);
    return SigningKey(std::move(impl));
}

Result<SigningKey> SigningKey::FromPem(std::string_view pem) {
    if (pem.size() > kMaxKeyText) return fail("the key file is too long to be an Ed25519 key");
    std::string_view t = trim(pem);
    if (!t.starts_with(kPrivatePemBegin)) {
        if (t.find("ENCRYPTED PRIVATE KEY") != std::string_view::npos)
            return fail("the key is encrypted; give an unencrypted PKCS#8 Ed25519 key");
        if (t.starts_with(kPublicPemBegin) || t.starts_with(kPrefix))
            return fail("this is a public key; signing needs the private key file");
        return fail("not a PKCS#8 PEM private key (\"-----BEGIN PRIVATE KEY-----\")");
    }
    auto bio = memory_bio(t);
    if (!bio) return fail(crypto::openssl_error("cannot read the key"));
    crypto::PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    if (!pkey) {
        ERR_clear_error();
        return fail("the PRIVATE KEY block does not decode to a private key");
    }
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519)
        return fail("the key is of type " + key_type_name(pkey.get()) +
                    "; a client key must be Ed25519");
    auto pub = raw_public(pkey.get());
    if (!pub) return fail("cannot read the key's public half");
    auto impl = std::make_shared<Impl>();
    impl->pkey = std::move(pkey);
    impl->public_raw = std::move(*pub);
    return SigningKey(std::move(impl));
}

Result<std::string> SigningKey::sign(std::string_view message) const {
    crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
    std::string sig(kSignatureBytes, '\0');
    size_t len = sig.size();
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != kSignatureBytes)
        return fail(crypto::openssl_error("cannot sign"));
    return sig;
}

std::string SigningKey::public_raw() const {
    return impl_->public_raw;
}

Result<std::string> SigningKey::private_pem() const {
    // Secure-heap memory, so the PEM's buffer is wiped when freed.
    crypto::BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0,
                                         nullptr, nullptr) != 1)
        return fail(crypto::openssl_error("cannot write the key"));
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    if (!mem) return fail("cannot write the key");
    return std::string(mem->data, mem->length);
}

}  // namespace certnook::clients
