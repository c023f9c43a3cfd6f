/*
 * Turns messages into log lines and sends them to the active capture or else to standard error.
 * The other logging functions all end in line(), so the choice of sink is made in one place.
 */
#include "log/log.h"

#include <cstdarg>
#include <cstdio>

#include "base/strings.h"
#include "log/capture.h"
#include "platform/io.h"
#include "platform/process.h"

namespace certnook::log {

std::string format_line(std::string_view message) {
    platform::LocalTime t = platform::local_now();
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    std::string out(prefix);
    out += message;
    // The prefix is already in the string, so back() is valid even for an empty message.
    if (out.back() != '\n') out += '\n';
    return out;
}

void line(std::string_view message) {
    if (LogCapture* capture = active_capture()) {
        capture->add(message);
        return;
    }
    platform::write_stderr(format_line(message));
}

void info(std::string_view message) {
    std::string text = "[INFO] ";
    text += message;
    line(text);
}

// With a capture in place the message goes there, yet the process still exits.
void fatal(std::string_view message) {
    line(message);
    platform::exit_now(1);
}

// A macro because va_start must run in the variadic function itself.
#define CERTNOOK_VFORMAT(fmt, out)           \
    va_list args;                            \
    va_start(args, fmt);                     \
    std::string out = vstrprintf(fmt, args); \
    va_end(args)

void linef(const char* fmt, ...) {
    CERTNOOK_VFORMAT(fmt, text);
    line(text);
}

void infof(const char* fmt, ...) {
    CERTNOOK_VFORMAT(fmt, text);
    info(text);
}

void fatalf(const char* fmt, ...) {
    CERTNOOK_VFORMAT(fmt, text);
    fatal(text);
}

}  // namespace certnook::log
