#include <gtest/gtest.h>

#include <string>

#include "net/curl_api.h"

namespace certnook::net {
namespace {

#ifdef _WIN32
constexpr const char* kPresentWithoutCurl = "kernel32.dll";
#else
constexpr const char* kPresentWithoutCurl = "libz.so.1";
#endif

// A library that cannot be loaded, or one that lacks libcurl's functions, gives an error
// naming what is missing and leaves nothing half-filled to call.
TEST(NetCurlApi, LoadFailuresAreErrorValues) {
    struct Case {
        std::string library;
        std::string mentions;
    } cases[] = {
        {"libcertnook-absent.so.4", "libcertnook-absent.so.4"},
        {"/nonexistent/dir/libcurl.so.4", "/nonexistent/dir/libcurl.so.4"},
        {kPresentWithoutCurl, "curl_global_init"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        auto api = load_curl_api(c.library);
        ASSERT_FALSE(api.has_value());
        EXPECT_NE(api.error().message.find(c.mentions), std::string::npos) << api.error().message;
    }
}

}  // namespace
}  // namespace certnook::net
