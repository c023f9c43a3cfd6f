/*
 * Screens an e-mail address with plain text scans, and a key pair by parsing both halves and
 * comparing the public key derived from the private one with the one given.
 */
#include "config/answer_checks.h"

#include "crypto/rsa_keys.h"

namespace certnook::config {

bool plausible_email(std::string_view text) {
    const size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos)
        return false;
    if (text.find_first_of(" \t\r\n,;<>") != std::string_view::npos) return false;
    const std::string_view domain = text.substr(at + 1);
    const size_t dot = domain.find('.');
    // The search for a dot comes first: for "a@" the domain is empty, and back() is not reached.
    return dot != std::string_view::npos && dot > 0 && domain.back() != '.' &&
           domain.find("..") == std::string_view::npos;
}

Status check_key_pair(const std::string& private_key, const std::string& public_key) {
    auto priv = crypto::parse_rsa_private_base64(private_key);
    if (!priv) return fail("the private key is not usable: " + priv.error().message);
    auto pub = crypto::parse_rsa_public_base64(public_key);
    if (!pub) return fail("the public key is not usable: " + pub.error().message);
    // Both sides are encoded afresh, so the comparison is of keys, not pasted text. A failed
    // encoding counts as a mismatch.
    auto mine = crypto::rsa_public_pkcs1_der(priv->get());
    auto given = crypto::rsa_public_pkcs1_der(pub->get());
    if (!mine || !given || *mine != *given)
        return fail("the public key does not belong to the private key");
    return {};
}

}  // namespace certnook::config
