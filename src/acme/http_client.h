#pragma once
// The HTTP client of one issuance: one libcurl handle, so every request to the certificate
// authority reuses the same connections. Timeouts, proxy and trusted roots as issuance needs.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/ossl.h"

namespace certnook::acme {

struct HttpSettings {
    std::chrono::seconds request_timeout{120};  // the whole request, redirects included
    std::chrono::seconds connect_timeout{30};   // TCP connect plus TLS handshake
    std::chrono::seconds keepalive{30};         // TCP keep-alive interval
    std::chrono::seconds response_header{30};   // from request sent to the first header line
    // Trusted roots from the environment; empty means the system's alone.
    std::vector<std::shared_ptr<X509>> roots;
    bool roots_add_to_system = false;  // false: `roots` replace the system's
    std::string server_name;           // TLS server name in place of the URL's host
    std::string user_agent = "certnook-acme/1.0";
};

struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased; a repeated one: the last
    std::string body;
    // The header's value, or "" when absent.
    std::string header(const std::string& lower_name) const;
};

class HttpClient {
  public:
    static Result<std::unique_ptr<HttpClient>> Create(HttpSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    Result<HttpResponse> Get(const std::string& url);
    Result<HttpResponse> Head(const std::string& url);
    // `accept` empty sends libcurl's default Accept header.
    Result<HttpResponse> Post(const std::string& url, const std::string& body,
                              const std::string& content_type, const std::string& accept = "");

  private:
    explicit HttpClient(HttpSettings settings);
    enum class Method { kGet, kHead, kPost };
    Result<HttpResponse> perform(Method method, const std::string& url, const std::string* body,
                                 const std::string& content_type, const std::string& accept);

    HttpSettings settings_;
    void* curl_ = nullptr;  // CURL*
};

}  // namespace certnook::acme
