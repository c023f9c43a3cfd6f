#pragma once
// What the API refuses in a request head before routing: the routes take no body, so a body of
// any kind is refused (never read, never taken for the next request), as is every head a front
// proxy might frame differently from us. The answer then closes the connection.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace certnook::http {

struct HeadRefusal {
    int status = 0;  // 0: the head is fine
    const char* reason = "";
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// `head_bytes` is the size of the whole head, `target_bytes` that of the request target.
HeadRefusal check_request_head(const HeaderList& headers, size_t head_bytes, size_t target_bytes,
                               size_t max_head_bytes);

}  // namespace certnook::http
