/*
 * Decides whether a fetched chain and key may take the place of the installed ones. The checks run
 * from parsing through the match of key and leaf to the dates, and the first that fails gives the
 * error. Last comes the comparison with the installed chain, which goes through the same parser as
 * the new one. Nothing is written here; the answer is only a status.
 */
#include "fetch/entry_check.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "crypto/ossl.h"
#include "x509/pem_block.h"

namespace certnook::fetch {
namespace {

// Every CERTIFICATE block of the text, parsed; an error when there is none or one is damaged.
Result<std::vector<crypto::X509Ptr>> parse_chain(const std::string& text) {
    std::vector<crypto::X509Ptr> chain;
    for (const auto& block : x509::pem_blocks(text)) {
        if (block.type != "CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
        // d2i_X509 moves `p` past what it read, so a `p` short of the block's end means extra
        // bytes after the certificate. The number in the error counts certificates from 1,
        // skipping other blocks.
        crypto::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size())));
        if (!cert ||
            p != reinterpret_cast<const unsigned char*>(block.bytes.data()) + block.bytes.size())
            return fail("certificate " + std::to_string(chain.size() + 1) +
                        " of the chain does not parse");
        chain.push_back(std::move(cert));
    }
    if (chain.empty()) return fail("the chain holds no certificate");
    return chain;
}

crypto::PkeyPtr parse_key(const std::string& pem) {
    crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return crypto::PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

Status CheckFetchedEntry(const store::EntryFiles& files, const std::string& installed_chain,
                         bool force, std::time_t now) {
    auto chain = parse_chain(files.fullchain);
    if (!chain) return fail("fetched entry refused: " + chain.error().message);
    X509* leaf = (*chain)[0].get();
    auto key = parse_key(files.privkey);
    if (!key) return fail("fetched entry refused: the private key does not parse");
    if (X509_check_private_key(leaf, key.get()) != 1)
        return fail("fetched entry refused: the private key does not belong to the certificate");
    // X509_cmp_time counts a time equal to `now` as earlier: a certificate starting this very
    // second passes, one ending this second is refused.
    if (X509_cmp_time(X509_get0_notBefore(leaf), &now) > 0)
        return fail("fetched entry refused: the certificate is not valid yet");
    if (X509_cmp_time(X509_get0_notAfter(leaf), &now) < 0)
        return fail("fetched entry refused: the certificate has expired");
    // `force` waives only the age comparison; everything above still applies.
    if (force) return {};
    auto installed = parse_chain(installed_chain);
    if (!installed) return {};  // nothing usable installed: nothing to roll back from
    // The difference runs from the installed leaf to the new one, and both parts carry its sign:
    // issued 25 hours earlier gives day -1, sec -3600. The same certificate gives 0 and 0 and
    // passes.
    int day = 0, sec = 0;
    if (ASN1_TIME_diff(&day, &sec, X509_get0_notBefore((*installed)[0].get()),
                       X509_get0_notBefore(leaf)) == 1 &&
        (day < 0 || sec < 0))
        return fail(
            "fetched entry refused: its certificate was issued before the installed "
            "one (--force installs it anyway)");
    return {};
}

}  // namespace certnook::fetch
