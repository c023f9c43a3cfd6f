#pragma once
// The request log: one line per answered request on standard output, e.g.
// [CERTNOOK] 2026/12/15 - 04:00:00 | 200 |     1.234ms |       127.0.0.1 | GET
// "/api/v1/cert?name=a" web1
// The last field names the verified client of a signed request, `-` for an unsigned one.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/io.h"

namespace certnook::http {

// A duration as short text with its unit ("850ns", "1.5ms", "2.000001s"); from one minute on,
// cut to whole seconds ("1m5s", "2h0m1s").
std::string duration_text(std::int64_t nanoseconds);

// `text` with Go-style escapes (\", \\, \n, \t, \xNN ...): no control byte stays raw.
std::string escape_for_log(std::string_view text);
// The same in double quotes.
std::string quote_for_log(std::string_view text);

struct RequestRecord {
    platform::LocalTime time;
    int status;
    std::int64_t nanoseconds;
    std::string client;  // the connection's own address
    std::string method;
    std::string target;  // path with query, as received
    std::string client_name = "-";  // the verified client; "-" for an unsigned request
};

// `colour` adds ANSI colours to the status (by class) and the method.
std::string request_log_line(const RequestRecord& r, bool colour);

// Colours only on a terminal whose TERM is not "dumb".
bool stdout_wants_colour();

}  // namespace certnook::http
