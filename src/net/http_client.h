#pragma once
// The one HTTP client of everything that calls out (the certificate authority, DNS provider
// APIs): one libcurl handle per client, so consecutive requests reuse their connections.
// Time-outs, size cap, trusted roots and TLS server name come from HttpSettings; proxies from
// the usual environment variables, which libcurl reads by itself.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct x509_st;  // OpenSSL's X509

namespace certnook::net {

struct CurlApi;

struct HttpSettings {
    std::chrono::seconds request_timeout{120};  // the whole request, redirects included; 0: none
    std::chrono::seconds connect_timeout{30};   // TCP connect plus TLS handshake
    std::chrono::seconds keepalive{30};         // TCP keep-alive interval
    std::chrono::seconds response_header{30};   // from request sent to the first header; 0: none
    // Body size cap; 0: none. ACME and DNS API answers (JSON, PEM chains) are a few kilobytes:
    // a larger one is not read into memory.
    size_t max_response_bytes = 4 << 20;
    // Trusted roots; empty means the system's alone.
    std::vector<std::shared_ptr<x509_st>> roots;
    bool roots_add_to_system = false;  // false: `roots` replace the system's
    std::string server_name;           // TLS server name in place of the URL's host
    // A TLS client certificate (PEM, the chain after it) and its private key (PEM); both or
    // neither.
    std::string client_cert_pem;
    std::string client_key_pem;
    std::string user_agent = "certnook-acme/1.0";
    bool accept_compressed = true;  // offer every encoding libcurl can decode
};

enum class Method { kGet, kHead, kPost, kPut, kDelete };
const char* method_name(Method method);

struct HttpRequest {
    Method method = Method::kGet;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"; "Name:" removes a default header
    std::string body;                  // sent for POST and PUT (and DELETE when not empty)
    // When set, the answer's body is handed here piece by piece as it arrives (a stream that
    // never ends) instead of into HttpResponse::body, and the size cap does not apply: the
    // receiver bounds what it keeps. Returning false ends the transfer.
    std::function<bool(std::string_view)> on_body{};
    // When set, the transfer ends within about a second of it turning true.
    const std::atomic<bool>* stop = nullptr;
};

struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased; a repeated one: the last
    std::string body;
    // The header's value, or "" when absent.
    std::string header(const std::string& lower_name) const;
};

// A request that got no HTTP answer.
struct TransportError {
    Method method = Method::kGet;
    std::string url;
    std::string detail;      // libcurl's text, or the time-out / size cap that ended it
    bool unreached = false;  // no connection was made (refused, name or proxy not resolved)
    bool stopped = false;    // ended by the caller (on_body returned false, or `stop`)

    // "<METHOD> <url>: <detail>"
    std::string text() const;
};

template <class T>
using TransportResult = std::expected<T, TransportError>;

class HttpClient {
  public:
    // Fails when libcurl cannot be loaded ("libcurl.so.4: <reason>").
    static Result<std::unique_ptr<HttpClient>> Create(HttpSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any request; every HTTP answer (4xx and 5xx included) is a response.
    TransportResult<HttpResponse> Send(const HttpRequest& request);

    // Shorthands whose failure carries TransportError::text().
    Result<HttpResponse> Get(const std::string& url);
    Result<HttpResponse> Head(const std::string& url);
    // `accept` empty sends libcurl's default Accept header.
    Result<HttpResponse> Post(const std::string& url, const std::string& body,
                              const std::string& content_type, const std::string& accept = "");

  private:
    explicit HttpClient(HttpSettings settings);

    HttpSettings settings_;
    const CurlApi* api_ = nullptr;
    void* curl_ = nullptr;  // CURL*
};

}  // namespace certnook::net
