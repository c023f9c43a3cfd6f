#pragma once
// ACME problem types (RFC 8555 section 6.7, RFC 9773, ACME profiles) that change what the
// client does next.
namespace certnook::acme {

inline constexpr const char* kRateLimited = "urn:ietf:params:acme:error:rateLimited";
inline constexpr const char* kAccountDoesNotExist =
    "urn:ietf:params:acme:error:accountDoesNotExist";
inline constexpr const char* kUnauthorized = "urn:ietf:params:acme:error:unauthorized";
inline constexpr const char* kMalformed = "urn:ietf:params:acme:error:malformed";
inline constexpr const char* kAlreadyRevoked = "urn:ietf:params:acme:error:alreadyRevoked";
inline constexpr const char* kBadRevocationReason =
    "urn:ietf:params:acme:error:badRevocationReason";
inline constexpr const char* kAlreadyReplaced = "urn:ietf:params:acme:error:alreadyReplaced";
// Problems the CA gives only for a failed validation of an identifier.
inline constexpr const char* kValidationProblems[] = {
    "urn:ietf:params:acme:error:incorrectResponse", "urn:ietf:params:acme:error:dns",
    "urn:ietf:params:acme:error:connection", "urn:ietf:params:acme:error:caa",
    "urn:ietf:params:acme:error:tls"};

// certnook's own kind for an order one of whose authorizations the CA found invalid: a failed
// validation, which the CA counts against the name.
inline constexpr const char* kAuthorizationInvalid = "certnook:authorization-invalid";

}  // namespace certnook::acme
