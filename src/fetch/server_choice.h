#pragma once
// The service's instances a run may ask, in order, with the one that answered last asked first:
// a request that finds no instance (no connection, no answer in time) or an HTTP 5xx goes on
// to the next. Any other answer, refusals included, is the service's word and ends the search.
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"

namespace certnook::fetch {

// An HTTP answer below 500 and the instance that gave it.
struct ServerAnswer {
    std::string server;
    net::HttpResponse response;
};

class ServerChoice {
  public:
    // `servers` not empty; `notice` hears one line for each instance left for the next.
    ServerChoice(std::vector<std::string> servers, std::function<void(const std::string&)> notice);

    // The header fields a request to one absolute URL carries (a signature covers the path as
    // that instance receives it, its own prefix included), made afresh for each instance.
    using HeadersFor = std::function<Result<std::vector<std::string>>(const std::string& url)>;

    // GET `path_and_query` on each instance in turn. With a single instance its 5xx answer is
    // handed back as it is, for the caller's own wording.
    Result<ServerAnswer> Get(net::HttpClient& http, const std::string& path_and_query,
                             const HeadersFor& headers = {});

  private:
    std::vector<std::string> servers_;
    std::function<void(const std::string&)> notice_;
    size_t first_ = 0;  // the instance that answered last
};

}  // namespace certnook::fetch
