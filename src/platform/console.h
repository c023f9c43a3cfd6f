#pragma once
// Console input: typing a secret without it showing on screen.
#include <memory>

struct termios;

namespace certnook::platform {

// While it lives, standard input does not echo what is typed, when it is a terminal; piped
// or redirected input is left alone. The terminal's settings come back at the end of scope.
class EchoOff {
  public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    // Whether echo was turned off (the Enter key then showed no line feed either).
    bool active() const { return saved_ != nullptr; }

  private:
    std::unique_ptr<termios> saved_;
};

}  // namespace certnook::platform
