#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

namespace certnook::platform {

struct EchoOff::Saved {
    termios settings;
};

EchoOff::EchoOff() {
    if (::isatty(0) != 1) return;
    auto saved = std::make_unique<Saved>();
    if (::tcgetattr(0, &saved->settings) != 0) return;
    termios quiet = saved->settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line feed of Enter still shows, so the next line starts fresh
    // TCSANOW, not TCSAFLUSH: lines pasted ahead must stay for the following questions.
    if (::tcsetattr(0, TCSANOW, &quiet) != 0) return;
    saved_ = std::move(saved);
}

EchoOff::~EchoOff() {
    if (saved_) ::tcsetattr(0, TCSANOW, &saved_->settings);
}

}  // namespace certnook::platform
