/*
 * Formats one request as a single line of log text, with terminal colours if asked.
 * request_log_line draws on the other helpers: the duration is scaled to a readable unit, colours
 * are picked from status and method, and the method, target and client name are escaped before
 * they enter the line. The formatting writes nothing and keeps no state. Whether standard output
 * suits colour is a separate question, answered by stdout_wants_colour and passed in as an
 * argument.
 */
#include "http/request_log.h"

#include <cstdio>

#include "base/strings.h"
#include "platform/env.h"

namespace certnook::http {
namespace {

constexpr const char* kReset = "\033[0m";

const char* status_colour(int status) {
    if (status >= 200 && status < 300) return "\033[97;42m";  // green
    if (status >= 300 && status < 400) return "\033[90;47m";  // white
    if (status >= 400 && status < 500) return "\033[90;43m";  // yellow
    // Whatever the ranges above leave over ends here, so a status below 200 is red just like a
    // 500.
    return "\033[97;41m";                                     // red
}

const char* method_colour(const std::string& method) {
    if (method == "GET") return "\033[97;44m";
    if (method == "POST") return "\033[97;46m";
    if (method == "PUT") return "\033[90;43m";
    if (method == "DELETE") return "\033[97;41m";
    if (method == "PATCH") return "\033[97;42m";
    if (method == "HEAD") return "\033[97;45m";
    if (method == "OPTIONS") return "\033[90;47m";
    return kReset;
}

// `value` / `unit` with up to `digits` decimals, trailing zeros dropped.
std::string scaled(std::int64_t value, std::int64_t unit, int digits, const char* suffix) {
    std::string text = std::to_string(value / unit);
    std::int64_t frac = value % unit;
    if (frac != 0) {
        std::string f = std::to_string(frac);
        // As a number the remainder has lost its leading zeros. For 1050 ns in µs it is 50, padded
        // to "050" and trimmed to "05", which gives "1.05µs". `unit` must be ten to the power of
        // `digits`, or the padding puts the decimals in the wrong place.
        f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        text += '.' + f;
    }
    return text + suffix;
}

}  // namespace

std::string duration_text(std::int64_t ns) {
    if (ns < 0) ns = 0;
    if (ns < 1000) return std::to_string(ns) + "ns";
    if (ns < 1000000) return scaled(ns, 1000, 3, "µs");
    if (ns < 1000000000) return scaled(ns, 1000000, 6, "ms");
    if (ns < 60LL * 1000000000) return scaled(ns, 1000000000, 9, "s");
    std::int64_t s = ns / 1000000000;
    std::string out;
    if (s >= 3600) out += std::to_string(s / 3600) + "h";
    // From one minute up, fractions of a second are dropped and zero minutes are kept: 3605
    // seconds gives "1h0m5s".
    out += std::to_string(s / 60 % 60) + "m";
    out += std::to_string(s % 60) + "s";
    return out;
}

std::string escape_for_log(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            // Doubling the backslash keeps a backslash and an "n" sent by the client distinct from
            // an escaped newline.
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Bytes outside printable ASCII are shown as \xNN: log readers and terminals
                // never get raw control bytes from a request.
                if (c < 0x20 || c >= 0x7f) {
                    out += "\\x";
                    // `c` is unsigned, so both halves index within the 16 digits: byte 0x1b gives
                    // 1 and 11, written as "\x1b".
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string quote_for_log(std::string_view text) {
    return '"' + escape_for_log(text) + '"';
}

std::string request_log_line(const RequestRecord& r, bool colour) {
    // Right-align the duration by characters, not bytes ("µ" takes two).
    std::string took = duration_text(r.nanoseconds);
    size_t chars = 0;
    // UTF-8 continuation bytes have 10 as their top bits and are not counted. "1.05µs" has 7 bytes
    // but 6 characters, so it gets 7 spaces.
    for (unsigned char c : took) chars += (c & 0xC0) != 0x80;
    if (chars < 13) took.insert(0, 13 - chars, ' ');
    const char* sc = colour ? status_colour(r.status) : "";
    const char* mc = colour ? method_colour(r.method) : "";
    const char* reset = colour ? kReset : "";
    // The method comes from the request line as sent: escaped like the path, so nobody who
    // reaches the port can put terminal sequences or forged text into the log.
    const std::string method = escape_for_log(r.method);
    // The temporary strings behind these c_str() calls live until the whole return expression is
    // done, so the pointers stay valid while strprintf runs.
    return strprintf(
        "[CERTNOOK] %04d/%02d/%02d - %02d:%02d:%02d |%s %3d %s| %s | %15s |%s %-7s %s %s %s\n",
        r.time.year, r.time.month, r.time.day, r.time.hour, r.time.minute, r.time.second, sc,
        r.status, reset, took.c_str(), r.client.c_str(), mc, method.c_str(), reset,
        quote_for_log(r.target).c_str(),
        r.client_name.empty() ? "-" : escape_for_log(r.client_name).c_str());
}

bool stdout_wants_colour() {
    auto term = platform::get_env("TERM");
    // An unset TERM does not rule colour out; on a terminal only the value "dumb" does.
    return platform::is_terminal(1) && !(term && *term == "dumb");
}

}  // namespace certnook::http
