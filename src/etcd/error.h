#pragma once
// What went wrong with an etcd call, typed so callers act on the kind (rotate, authenticate
// again, re-list) without reading messages; etcd's own gRPC code is kept beside it.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace certnook::etcd {

enum class ErrorKind {
    kTransport,         // no HTTP answer (refused, reset, timed out)
    kUnavailable,       // 503 / gRPC 14: no leader, member stopping, request timed out
    kUnauthenticated,   // gRPC 16: the token expired or is unknown
    kPermissionDenied,  // gRPC 7
    kInvalidArgument,   // gRPC 3: wrong password, bad request
    kNotFound,          // gRPC 5: lease not found
    kCompacted,         // gRPC 11: the revision asked for is compacted
    kTooLarge,          // the request is over etcd's size limit (checked before sending too)
    kExhausted,         // gRPC 8 / 429
    kFailedPrecondition,  // gRPC 9: auth not enabled, and the like
    kRefused,           // refused here before sending (too many operations, a key twice, ...)
    kBadAnswer,         // an answer this client cannot read
    kServer,            // any other error etcd reported
};

struct EtcdError {
    ErrorKind kind = ErrorKind::kServer;
    std::string message;  // for people: "etcd <path> at <endpoint>: <etcd's message>"
    int grpc_code = 0;    // etcd's code; 0 when it gave none
    long http_status = 0;  // 0 when there was no answer

    // The error as this system's Error (kind "etcd:<name>").
    Error to_error() const;
};

const char* kind_name(ErrorKind kind);

template <class T>
class [[nodiscard]] EtcdResult : public std::expected<T, EtcdError> {
  public:
    using std::expected<T, EtcdError>::expected;
    EtcdResult(const std::expected<T, EtcdError>& other) : std::expected<T, EtcdError>(other) {}
    EtcdResult(std::expected<T, EtcdError>&& other)
        : std::expected<T, EtcdError>(std::move(other)) {}
};
using EtcdStatus = EtcdResult<void>;

inline std::unexpected<EtcdError> etcd_fail(ErrorKind kind, std::string message, int grpc = 0,
                                            long http = 0) {
    return std::unexpected<EtcdError>(EtcdError{kind, std::move(message), grpc, http});
}

// The kind of an error answer from its gRPC code, HTTP status and message.
ErrorKind kind_for(int grpc_code, long http_status, std::string_view message);

}  // namespace certnook::etcd
