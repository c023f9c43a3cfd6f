/*
 * Turns off console echo for the object's lifetime and restores the saved mode at its end; without
 * a console nothing is saved and the destructor does nothing.
 */
#include "platform/console.h"

#include "platform/win_api.h"

namespace certnook::platform {

struct EchoOff::Saved {
    HANDLE input;
    DWORD mode;
};

EchoOff::EchoOff() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == INVALID_HANDLE_VALUE || !in || !GetConsoleMode(in, &mode)) return;
    // The other mode bits stay as they were, so line editing still works.
    if (!SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return;
    saved_ = std::make_unique<Saved>(Saved{in, mode});
}

EchoOff::~EchoOff() {
    if (!saved_) return;
    SetConsoleMode(saved_->input, saved_->mode);
    // The console showed nothing for Enter either; the next line starts fresh.
    DWORD n = 0;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != INVALID_HANDLE_VALUE && out) WriteConsoleW(out, L"\r\n", 2, &n, nullptr);
}

}  // namespace certnook::platform
