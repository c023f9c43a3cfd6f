#include "acme/account_file.h"

#include <openssl/pem.h>

#include "acme/jws.h"
#include "crypto/encoding.h"
#include "json/bounded_parse.h"
#include "json/writer.h"
#include "log/log.h"

namespace certnook::acme {
namespace {

Result<std::string> key_pem(EVP_PKEY* key) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(crypto::openssl_error("cannot encode the account key"));
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

crypto::PkeyPtr key_from_pem(const std::string& pem) {
    crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    crypto::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // Only a P-256 key signs as ES256.
    if (key && !EVP_PKEY_is_a(key.get(), "EC")) key.reset();
    return key;
}

}  // namespace

std::string AccountFiles::file_for(const std::string& directory, const std::string& email) const {
    // A digest of the pair: any e-mail and URL give a plain, fixed-length file name.
    return std::string(kAccountFolder) + "/" +
           crypto::hex_encode(sha256(directory + "\n" + email).substr(0, 16)) + ".json";
}

std::string AccountFiles::path_for(const std::string& directory, const std::string& email) const {
    return store_->shared_location(file_for(directory, email));
}

std::optional<KeptAccount> AccountFiles::Load(const std::string& directory,
                                              const std::string& email) const {
    const std::string path = path_for(directory, email);
    auto text = store_->ReadShared(file_for(directory, email));
    if (!text) {
        log::linef("acme: cannot read the kept account %s: %s", path.c_str(),
                   text.error().message.c_str());
        return std::nullopt;
    }
    if (!*text) return std::nullopt;
    auto doc = json::parse_bounded(**text, 4);
    if (doc && doc->is_object() && doc->value("directory", "") == directory &&
        doc->value("email", "") == email) {
        KeptAccount account{key_from_pem(doc->value("key", "")), doc->value("url", "")};
        if (account.key && !account.url.empty()) return account;
    }
    log::linef("acme: %s holds no usable account; a new one replaces it", path.c_str());
    return std::nullopt;
}

Status AccountFiles::Save(const std::string& directory, const std::string& email, EVP_PKEY* key,
                          const std::string& url) const {
    auto pem = key_pem(key);
    if (!pem) return std::unexpected(pem.error());
    json::Writer w(4);
    w.begin_object()
        .member("directory", directory)
        .member("email", email)
        .member("url", url)
        .member("key", *pem)
        .end_object();
    return store_->WriteShared(file_for(directory, email), w.str() + "\n");
}

}  // namespace certnook::acme
