#pragma once
// Signing and verifying a request of the certificate API (RFC 9421 with Ed25519, covering
// "@method", "@path" and "@query"). The signing side is certnook-fetch; the verifying side the
// API server, which then knows the client and its scope.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/client_key.h"
#include "clients/client_set.h"
#include "clients/nonce_cache.h"

namespace certnook::clients {

// One covered component and its value, e.g. {"@method", "GET"}.
using BaseLine = std::pair<std::string, std::string>;
// The signature base (RFC 9421 section 2.5): `"name": value` and LF per line, then
// `"@signature-params": <params>` with no LF after it.
std::string signature_base(const std::vector<BaseLine>& lines, std::string_view params);

// What of a request a signature covers, as the service receives it: the method as sent, the
// target's path with its percent-encoding kept, and the query as sent without its `?` (empty
// when there is none; "@query" is then `?` alone).
struct RequestLine {
    std::string method;
    std::string path;
    std::string query;
};

struct SignatureHeaders {
    std::string signature_input;  // the value of Signature-Input
    std::string signature;        // the value of Signature
};

// Signs `request` as the client `keyid`, at `now`, with a fresh random nonce of 16 bytes.
Result<SignatureHeaders> sign_request(const SigningKey& key, std::string_view keyid,
                                      const RequestLine& request,
                                      std::chrono::sys_seconds now);

// The two header fields as received; nullopt when absent.
struct ReceivedSignature {
    std::optional<std::string> signature_input;
    std::optional<std::string> signature;
    bool present() const { return signature_input || signature; }
};

struct VerifyPolicy {
    std::chrono::seconds skew{300};  // CERTNOOK_API_SIGNATURE_SKEW
};

// A verified request's client, or why it was refused: the reason is for the service's log
// only; every refusal is answered with the same 401.
struct Verified {
    std::shared_ptr<const ClientRecord> client;
};
std::expected<Verified, std::string> verify_request(const RequestLine& request,
                                                    const ReceivedSignature& received,
                                                    const ClientSet& clients, NonceCache& nonces,
                                                    const VerifyPolicy& policy,
                                                    std::chrono::sys_seconds now);

}  // namespace certnook::clients
