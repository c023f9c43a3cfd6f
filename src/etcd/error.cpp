/*
 * Sorts etcd's failures into ErrorKind values that callers can branch on, and turns them into the
 * program's general Error. kind_for picks the kind from the message, the gRPC code and the HTTP
 * status, and to_error later writes that kind out by the name kind_name gives it.
 */
#include "etcd/error.h"

namespace certnook::etcd {

// The return after the switch covers a value outside the enumerators.
const char* kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::kTransport: return "transport";
        case ErrorKind::kUnavailable: return "unavailable";
        case ErrorKind::kUnauthenticated: return "unauthenticated";
        case ErrorKind::kPermissionDenied: return "permission-denied";
        case ErrorKind::kInvalidArgument: return "invalid-argument";
        case ErrorKind::kNotFound: return "not-found";
        case ErrorKind::kCompacted: return "compacted";
        case ErrorKind::kTooLarge: return "too-large";
        case ErrorKind::kExhausted: return "exhausted";
        case ErrorKind::kFailedPrecondition: return "failed-precondition";
        case ErrorKind::kRefused: return "refused";
        case ErrorKind::kBadAnswer: return "bad-answer";
        case ErrorKind::kServer: return "server";
    }
    return "server";
}

// Only the text and the kind survive, for example as "etcd:not-found"; the numeric codes are left
// behind.
Error EtcdError::to_error() const {
    return Error{message, std::string("etcd:") + kind_name(kind)};
}

// The more specific source wins: code 5 with status 503 gives kNotFound, while code 0, passed when
// none was read, leaves 503 to give kUnavailable.
ErrorKind kind_for(int grpc_code, long http_status, std::string_view message) {
    // etcd says "request is too large" with code 3 (400), or the gateway 429 above ~2 MB.
    if (message.find("too large") != std::string_view::npos) return ErrorKind::kTooLarge;
    switch (grpc_code) {
        case 3: return ErrorKind::kInvalidArgument;
        case 4: return ErrorKind::kUnavailable;  // deadline exceeded: a leader loss
        // EntryLocks::Acquire relies on this kind to notice a lost lease and try again.
        case 5: return ErrorKind::kNotFound;
        case 7: return ErrorKind::kPermissionDenied;
        case 8: return ErrorKind::kExhausted;
        case 9: return ErrorKind::kFailedPrecondition;
        case 11: return ErrorKind::kCompacted;
        case 14: return ErrorKind::kUnavailable;
        case 16: return ErrorKind::kUnauthenticated;
        default: break;
    }
    switch (http_status) {
        case 401: return ErrorKind::kUnauthenticated;
        case 403: return ErrorKind::kPermissionDenied;
        case 404: return ErrorKind::kNotFound;
        case 429: return ErrorKind::kExhausted;
        case 502:
        case 503:
        case 504: return ErrorKind::kUnavailable;
        default: return ErrorKind::kServer;
    }
}

}  // namespace certnook::etcd
