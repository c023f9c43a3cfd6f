#pragma once
// The error of a CA answer of 400 and above.
#include <string>

#include "base/result.h"
#include "net/http_client.h"

namespace certnook::acme {

// "acme: error: <status> :: <method> :: <url> :: <problem or body excerpt>", with the problem
// type and the Retry-After time kept apart for callers that act on them.
Error answer_error(const char* method, const std::string& url, const net::HttpResponse& r);

}  // namespace certnook::acme
