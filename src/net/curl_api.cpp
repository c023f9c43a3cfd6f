/*
 * Fills one table of libcurl function pointers and shares it across the process. On Windows the
 * table takes the linked functions; elsewhere load_curl_api() opens the library and looks up each
 * name. curl_api() adds the global initialisation and hands out a pointer to the stored table.
 */
#include "net/curl_api.h"

#include "base/load_once.h"
#include "base/strings.h"
#include "platform/shared_library.h"

namespace certnook::net {
namespace {

#ifndef _WIN32
// The soname of Debian's libcurl4 (the OpenSSL build: the client hands it OpenSSL contexts).
constexpr const char* kCurlLibrary = "libcurl.so.4";
#endif

Result<CurlApi> table_for_process() {
#ifdef _WIN32
    // Initialised by position, so the order here must follow the fields of CurlApi.
    return CurlApi{curl_global_init, curl_easy_init,    curl_easy_cleanup, curl_easy_reset,
                   curl_easy_setopt, curl_easy_perform, curl_easy_getinfo, curl_easy_strerror,
                   curl_slist_append, curl_slist_free_all, curl_url,       curl_url_cleanup,
                   curl_url_set,     curl_url_get,      curl_free};
#else
    return load_curl_api(kCurlLibrary);
#endif
}

}  // namespace

Result<CurlApi> load_curl_api(const std::string& library) {
    auto lib = platform::SharedLibrary::Open(library);
    if (!lib) return std::unexpected(lib.error());
    CurlApi api{};
    // The braced list runs every bind before the loop looks at the first status; the error
    // returned is the first in list order. One missing symbol fails the whole load, so a returned
    // table has no gaps.
    for (Status s : {lib->bind("curl_global_init", api.global_init),
                     lib->bind("curl_easy_init", api.easy_init),
                     lib->bind("curl_easy_cleanup", api.easy_cleanup),
                     lib->bind("curl_easy_reset", api.easy_reset),
                     lib->bind("curl_easy_setopt", api.easy_setopt),
                     lib->bind("curl_easy_perform", api.easy_perform),
                     lib->bind("curl_easy_getinfo", api.easy_getinfo),
                     lib->bind("curl_easy_strerror", api.easy_strerror),
                     lib->bind("curl_slist_append", api.slist_append),
                     lib->bind("curl_slist_free_all", api.slist_free_all),
                     lib->bind("curl_url", api.url),
                     lib->bind("curl_url_cleanup", api.url_cleanup),
                     lib->bind("curl_url_set", api.url_set),
                     lib->bind("curl_url_get", api.url_get),
                     lib->bind("curl_free", api.free)}) {
        if (!s) return std::unexpected(s.error());
    }
    return api;
}

Result<const CurlApi*> curl_api() {
    // The lambda does both loading and initialisation, so a table reaches callers only after
    // curl_global_init has succeeded.
    static LoadOnce<CurlApi> table([]() -> Result<CurlApi> {
        auto api = table_for_process();
        if (!api) return api;
        // All symbols are bound by now, so easy_strerror can be called to explain the failure.
        if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
            return fail(strprintf("cannot initialise libcurl: %s", api->easy_strerror(rc)));
        return api;
    });
    return table.get();
}

}  // namespace certnook::net
