#pragma once
// Console input: typing a secret without it showing on screen.
#include <memory>

namespace certnook::platform {

// While it lives, standard input does not echo what is typed, when it is a terminal (a
// console on Windows); piped or redirected input is left alone. The terminal's settings come
// back at the end of scope.
class EchoOff {
  public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    // Whether echo was turned off (the Enter key then showed no line feed either).
    bool active() const { return saved_ != nullptr; }

  private:
    struct Saved;  // the terminal's settings before, as each system keeps them
    std::unique_ptr<Saved> saved_;
};

}  // namespace certnook::platform
