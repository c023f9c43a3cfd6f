#include "fetch/server_choice.h"

#include "base/strings.h"

namespace certnook::fetch {

ServerChoice::ServerChoice(std::vector<std::string> servers,
                           std::function<void(const std::string&)> notice)
    : servers_(std::move(servers)), notice_(std::move(notice)) {}

Result<ServerAnswer> ServerChoice::Get(net::HttpClient& http, const std::string& path_and_query,
                                       const HeadersFor& headers) {
    const size_t n = servers_.size();
    for (size_t tried = 0; tried < n; ++tried) {
        const size_t i = (first_ + tried) % n;
        const std::string& server = servers_[i];
        // Every request is a GET, and a refresh joins (or is budgeted against) the entry's
        // issuance on whichever instance takes it, so asking the next one again is safe.
        const std::string url = server + path_and_query;
        std::vector<std::string> fields;
        if (headers) {
            auto made = headers(url);
            if (!made) return std::unexpected(made.error());
            fields = std::move(*made);
        }
        auto sent = http.Send({net::Method::kGet, url, std::move(fields), {}});
        const bool server_error = sent && sent->status >= 500 && sent->status < 600;
        if (sent && (!server_error || n == 1)) {
            first_ = i;
            return ServerAnswer{server, std::move(*sent)};
        }
        // The transport's detail, not its text(): that one carries the URL, token and all.
        if (n == 1) return fail("cannot reach " + server + ": " + sent.error().detail);
        const std::string why = sent ? "HTTP " + std::to_string(sent->status)
                                     : "no answer (" + sent.error().detail + ")";
        if (tried + 1 == n)
            return fail(strprintf("all %zu addresses failed; the last, %s: %s", n, server.c_str(),
                                  why.c_str()));
        notice_(server + " failed: " + why + "; trying " + servers_[(i + 1) % n]);
    }
    return fail("no address to ask");
}

}  // namespace certnook::fetch
