#pragma once
// Text that came from elsewhere (a remote answer), made fit for one log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace certnook {

// At most the first `max_bytes` bytes of `text`, cut where a character ends. Tab, CR and LF
// become spaces; other control characters (C0, DEL, C1) and bytes that are not valid UTF-8
// become \xNN, so no terminal sequence or forged line reaches the log. Other UTF-8 stays.
std::string log_excerpt(std::string_view text, size_t max_bytes);

}  // namespace certnook
