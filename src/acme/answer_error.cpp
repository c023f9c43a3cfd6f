#include "acme/answer_error.h"

#include "acme/resources.h"
#include "base/log_excerpt.h"
#include "base/strings.h"
#include "net/retry_after.h"

namespace certnook::acme {

Error answer_error(const char* method, const std::string& url, const net::HttpResponse& r) {
    Error error;
    auto now = std::chrono::system_clock::now();
    if (auto wait = net::parse_retry_after(r.header("retry-after"), now)) error.retry_at = now + *wait;
    auto problem = parse_problem(r.body);
    if (problem && !problem->type.empty()) {
        error.message = strprintf("acme: error: %ld :: %s :: %s :: %s", r.status, method,
                                  url.c_str(), problem_text(*problem).c_str());
        error.kind = problem->type;
        return error;
    }
    std::string body = log_excerpt(r.body, 200);
    error.message = strprintf("acme: error: %ld :: %s :: %s :: unexpected answer: %s", r.status,
                              method, url.c_str(), body.c_str());
    return error;
}

}  // namespace certnook::acme
