#pragma once
// The libcurl functions the HTTP client calls, in one table. On Linux libcurl is opened on the
// first HTTP client: a service idle until its next renewal pass then never maps libcurl and
// its thirty-odd dependencies. The Windows build links libcurl statically; there the table
// holds the linked functions.
#include <curl/curl.h>

#include <string>

#include "base/result.h"

namespace certnook::net {

struct CurlApi {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_reset) easy_reset;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_url) url;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_free) free;
};

// The process's table, curl_global_init done (once, whichever thread comes first). A failure
// ("libcurl.so.4: <reason>") is not kept: the next call tries again, so installing the library
// mends a running service.
Result<const CurlApi*> curl_api();

// A table taken from the named library, without curl_global_init.
Result<CurlApi> load_curl_api(const std::string& library);

}  // namespace certnook::net
