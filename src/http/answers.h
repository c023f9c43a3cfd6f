#pragma once
// What a route gives back, and the JSON envelope of the API's answers:
// {"code":200,"data":"...","msg":"..."} on success, {"code":500,"msg":"..."} on failure.
#include <string>
#include <string_view>

namespace certnook::http {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";

struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string location;  // for redirects
    bool failed = false;   // an envelope failure ({"code":500,...}), answered with HTTP 200
};

Answer envelope_data(std::string_view data, std::string_view msg);
Answer envelope_ok(std::string_view msg);
Answer envelope_fail(std::string_view msg);

Answer not_found();
// 301 to `path` with `query` (without "?") kept.
Answer moved_permanently(std::string_view path, std::string_view query);

}  // namespace certnook::http
