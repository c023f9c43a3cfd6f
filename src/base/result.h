#pragma once
// Failures travel as values: every fallible call returns Result<T>, checked at once by the caller.
#include <expected>
#include <string>
#include <utility>

namespace certnook {

struct Error {
    std::string message;  // exactly as the user should read it
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace certnook
