#pragma once
// Failures travel as values: every fallible call returns Result<T>, checked at once by the caller.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace certnook {

struct Error {
    std::string message;  // exactly as the user should read it
    // The peer's own name for the failure when it gave one (an ACME problem type), so callers
    // can act on the kind without reading the message.
    std::string kind{};
    // When the peer said to come back (Retry-After), that time.
    std::optional<std::chrono::system_clock::time_point> retry_at{};
};

// std::expected itself is not [[nodiscard]] and an alias cannot carry the attribute, so these
// are thin classes over it: dropping a result unchecked is a compile warning (an error under
// -Werror). A deliberate discard is spelled (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  public:
    using std::expected<T, Error>::expected;
    Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
    Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace certnook
