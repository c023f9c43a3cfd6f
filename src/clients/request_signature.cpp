/*
 * Signs API requests and verifies them over one fixed list of covered components. Both directions
 * build the signed text through covered() and signature_base(): sign_request feeds in the
 * parameters it has just serialized, verify_request the parameters exactly as received, so the two
 * sides agree byte for byte. Verification goes from checks on the parsed fields to the key checks,
 * then the client's expiry, and records the nonce at the end. Replay memory lives in the
 * NonceCache the caller passes in.
 */
#include "clients/request_signature.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "clients/signature_fields.h"
#include "crypto/encoding.h"

namespace certnook::clients {
namespace {

// Sixteen bytes take 22 base64url characters without padding, the shortest length acceptable_nonce
// lets through.
constexpr size_t kNonceBytes = 16;
constexpr size_t kMaxNonceChars = 64;
constexpr std::string_view kAlg = "ed25519";
// verify_request compares a received list with this one position by position, and covered() pairs
// values by index. A changed name or order here refuses signers that still use the old list.
const std::array<std::string, 3> kComponents = {"@method", "@path", "@query"};

// Where no client of that name exists, the signature is checked against this key all the same,
// so an unknown name costs what a bad signature costs.
const std::string& dummy_key() {
    // Decoded once, on the first call; concurrent first calls wait for that one initialisation.
    static const std::string key =
        *crypto::base64_decode("JrQLj5P/89iXES9+vFgrIy29clF9CC/oPPsw3c5D0bs=");
    return key;
}

std::vector<BaseLine> covered(const RequestLine& request) {
    return {{kComponents[0], request.method},
            {kComponents[1], request.path},
            {kComponents[2], "?" + request.query}};
}

// signature_base ends each line with LF, so a break inside a value could pass for further lines of
// the signed text. Signing and verifying both refuse it before the base is built.
bool has_line_break(const RequestLine& request) {
    for (const std::string* s : {&request.method, &request.path, &request.query})
        if (s->find_first_of("\r\n") != std::string::npos) return true;
    return false;
}

// base64url without padding of at least 16 bytes, and not longer than any nonce need be.
bool acceptable_nonce(std::string_view nonce) {
    // 22 characters carry 132 bits, the least that holds 16 bytes.
    if (nonce.size() < 22 || nonce.size() > kMaxNonceChars || nonce.size() % 4 == 1) return false;
    // The alphabet is checked without decoding, so `=`, `+` and `/` fail. A length of 1 modulo 4,
    // such as 25, is out already, because one leftover character carries 6 bits, less than a byte.
    for (char c : nonce) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::unexpected<std::string> refuse(std::string reason) {
    return std::unexpected<std::string>(std::move(reason));
}

}  // namespace

// {"@method", "GET"} becomes `"@method": GET` and LF. Values go in raw, without escaping, so
// callers reject line breaks first.
std::string signature_base(const std::vector<BaseLine>& lines, std::string_view params) {
    std::string out;
    for (const auto& [name, value] : lines) {
        out += '"';
        out += name;
        out += "\": ";
        out += value;
        out += '\n';
    }
    out += "\"@signature-params\": ";
    out += params;
    return out;
}

Result<SignatureHeaders> sign_request(const SigningKey& key, std::string_view keyid,
                                      const RequestLine& request,
                                      std::chrono::sys_seconds now) {
    if (!valid_client_name(keyid))
        return fail("the client name is not 1 to 63 of a-z, 0-9, '.', '_', '-'");
    if (has_line_break(request)) return fail("the request line holds a line break");
    std::string nonce(kNonceBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonceBytes)) !=
        1) {
        // Empties this thread's OpenSSL error queue, so a later call's error check does not find
        // this failure.
        ERR_clear_error();
        return fail("no random bytes for the nonce");
    }
    SignatureParams params;
    params.components.assign(kComponents.begin(), kComponents.end());
    params.created = now.time_since_epoch().count();
    params.nonce = crypto::base64url_encode(nonce);
    params.keyid = std::string(keyid);
    params.alg = std::string(kAlg);
    // Serialized once and used for both the signed text and the header: a difference of one byte
    // between the two would fail verification.
    const std::string serialized = serialize_signature_params(params);
    auto signature = key.sign(signature_base(covered(request), serialized));
    if (!signature) return std::unexpected(signature.error());
    SignatureHeaders out;
    out.signature_input = std::string(kSignatureLabel) + "=" + serialized;
    out.signature = std::string(kSignatureLabel) + "=:" + crypto::base64_encode(*signature) + ":";
    return out;
}

std::expected<Verified, std::string> verify_request(const RequestLine& request,
                                                    const ReceivedSignature& received,
                                                    const ClientSet& clients, NonceCache& nonces,
                                                    const VerifyPolicy& policy,
                                                    std::chrono::sys_seconds now) {
    if (!received.signature_input) return refuse("no Signature-Input field");
    if (!received.signature) return refuse("no Signature field");
    auto params = parse_signature_input(*received.signature_input, kSignatureLabel);
    if (!params) return refuse("Signature-Input: " + params.error().message);
    auto signature = parse_signature(*received.signature, kSignatureLabel);
    if (!signature) return refuse("Signature: " + signature.error().message);

    // The sizes are compared first because std::equal reads as many received components as
    // kComponents has, and would run past the end of a shorter list.
    if (params->components.size() != kComponents.size() ||
        !std::equal(kComponents.begin(), kComponents.end(), params->components.begin()))
        return refuse("the signature does not cover exactly \"@method\" \"@path\" \"@query\"");
    if (has_line_break(request)) return refuse("the request line holds a line break");
    const int64_t now_s = now.time_since_epoch().count();
    if (!params->created) return refuse("no created time");
    const int64_t age = now_s - *params->created;  // both well within 15 digits
    // Both limits are inclusive: with a skew of 300, ages from -300 to 300 pass and 301 is
    // refused.
    if (age > policy.skew.count()) return refuse("created too long ago");
    if (-age > policy.skew.count()) return refuse("created in the future");
    if (params->expires && now_s > *params->expires) return refuse("the signature has expired");
    if (!params->nonce) return refuse("no nonce");
    if (!acceptable_nonce(*params->nonce))
        return refuse("the nonce is not base64url of 16 to 48 bytes");
    if (!params->keyid) return refuse("no keyid");
    if (!valid_client_name(*params->keyid)) return refuse("the keyid is not a client name");
    // alg may be absent; the check below is Ed25519 in either case.
    if (params->alg && *params->alg != kAlg) return refuse("alg is not ed25519");
    if (signature->size() != kSignatureBytes) return refuse("the signature is not 64 bytes");

    // The received text is used, not a new serialisation, so unknown parameters and the sender's
    // parameter order stay under the signature.
    const std::string base = signature_base(covered(request), params->serialized);
    auto client = clients.find(*params->keyid);
    // Every refusal past this point costs kMaxClientKeys verifications, whether the client is
    // unknown, has one key or two: the time taken says nothing of which.
    bool valid = false;
    size_t checked = 0;
    if (client) {
        for (const auto& key : client->keys) {
            ++checked;
            if (ed25519_verify(key, base, *signature)) {
                valid = true;
                break;
            }
        }
    }
    if (!valid) {
        // Makes up the missing verifications: if kMaxClientKeys is 2, one failed key leaves
        // checked at 1 and one dummy check follows, while an unknown client gets two.
        for (; checked < kMaxClientKeys; ++checked) (void)ed25519_verify(dummy_key(), base, *signature);
        return refuse(client ? "bad signature for client " + client->name
                             : "unknown client " + *params->keyid);
    }
    // Tested after the signature, so this reason is reached by requests that one of the client's
    // keys signed.
    if (client->expired(now)) return refuse("client " + client->name + " has expired");
    // Last, so only requests that a client signed can take room in the cache.
    if (!nonces.first_use(client->name, *params->nonce,
                          std::chrono::sys_seconds{std::chrono::seconds{*params->created}}, now,
                          policy.skew))
        return refuse("nonce already used (or older than the replay cache can vouch for)");
    return Verified{client};
}

}  // namespace certnook::clients
