/*
 * Runs HTTP requests on one libcurl handle kept for the client's life, calling libcurl through the
 * CurlApi table. Get, Head and Post build a request for Send, which resets the handle, sets its
 * options afresh and performs the transfer. Meanwhile on_header, on_body and on_progress fill the
 * response or raise flags in a Transfer on Send's stack, and Send turns those flags into a
 * TransportError afterwards. As the handle is shared, a client must not run two Sends at the same
 * time.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "net/curl_api.h"

namespace certnook::net {
namespace {

// The deleters carry the table because cleanup, too, goes through its function pointers; the table
// must outlive the pointers that use them.
struct UrlFree {
    const CurlApi* api;
    void operator()(CURLU* u) const { api->url_cleanup(u); }
};
struct SlistFree {
    const CurlApi* api;
    void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Line ends are cut from the back alone, as libcurl hands over header lines with their CR LF: "
// 5\r\n" gives "5", and a blank value gives "".
std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' ||
                     text[e - 1] == '\n'))
        --e;
    return std::string(text.substr(b, e - b));
}

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
    const CurlApi* api = nullptr;
    CURL* curl = nullptr;
    HttpResponse* response = nullptr;
    const HttpRequest* request = nullptr;
    // Raised by on_body or on_progress when the caller ends the transfer; Send checks it before
    // libcurl's own result code.
    bool stopped = false;
    size_t max_body = 0;  // 0: no cap
    bool too_large = false;
    std::chrono::seconds header_timeout{0};
    bool got_header = false;
    // Set by the first on_progress call that finds the request fully sent; sent_at means nothing
    // until then.
    bool sent = false;
    Clock::time_point sent_at;
    bool header_timed_out = false;
};

// Returning anything but the size received makes libcurl fail the transfer, so each early exit
// first sets the flag that tells Send why.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    long status = 0;
    // The status is asked of libcurl here because Send fills response.status only after the
    // transfer has ended.
    if (t->request->on_body) t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // A streamed answer's error body (3xx and above) is kept in the response as usual.
    if (t->request->on_body && status < 300) {
        if (t->request->stop && t->request->stop->load()) {
            t->stopped = true;
            return 0;
        }
        if (!t->request->on_body(std::string_view(data, n))) {
            t->stopped = true;
            return 0;
        }
        return n;
    }
    // Checked before appending, so the body held never exceeds the cap. With a cap of 4194304 and
    // 4190000 bytes held, a piece of 4304 still fits and one of 4305 ends the transfer. Compressed
    // answers are counted as decoded, since libcurl decodes them before this call.
    if (t->max_body && t->response->body.size() + n > t->max_body) {
        t->too_large = true;
        return 0;  // makes libcurl fail the transfer
    }
    t->response->body.append(data, n);
    return n;
}

// Called once per header line. "Retry-After: 5" is stored as "retry-after" with the value "5"; the
// blank line that ends the headers has no colon and is passed over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    t->got_header = true;
    if (starts_with(line, "HTTP/")) {
        t->response->headers.clear();  // a new response (after 100-continue or a redirect)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->response->headers[lower(std::string(line.substr(0, colon)))] =
            trim(line.substr(colon + 1));
    }
    return size * count;
}

// Bounds the wait for the response headers once the request is on the wire: connected (TLS
// included) and the body, if any, sent.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->stop && t->request->stop->load()) {
        t->stopped = true;
        return 1;  // aborts the transfer
    }
    // Once a header has come, this limit no longer applies and the overall request time-out bounds
    // the rest.
    if (t->got_header || t->header_timeout.count() == 0) return 0;
    if (!t->sent) {
        curl_off_t connected = 0;
        t->api->easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &connected);
        // The pre-transfer time stays 0 until the connection is ready. A request without a body
        // has ultotal 0 and ulnow 0, so it counts as sent as soon as that time is set.
        if (connected == 0 || ulnow < ultotal) return 0;
        t->sent = true;
        t->sent_at = Clock::now();
        return 0;
    }
    // libcurl calls this about once a second while nothing moves, so the abort can come up to
    // about a second after the limit.
    if (Clock::now() - t->sent_at > t->header_timeout) {
        t->header_timed_out = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

// Puts the configured roots into the TLS context, alone or beside the system's.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    const auto* s = static_cast<const HttpSettings*>(user);
    if (s->roots.empty()) return CURLE_OK;
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!s->roots_add_to_system) {
        // A fresh store holds none of the system's roots. SSL_CTX_set_cert_store takes ownership
        // of it and frees the previous one, so it must not be freed here.
        store = X509_STORE_new();
        if (!store) return CURLE_OUT_OF_MEMORY;
        SSL_CTX_set_cert_store(ctx, store);
    }
    for (const auto& cert : s->roots) {
        // The store takes its own reference to the certificate, so the shared pointers in the
        // settings stay valid. An error code returned here fails the connection, so it does not go
        // on with part of the roots.
        if (X509_STORE_add_cert(store, cert.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

struct Target {
    std::string url;          // the URL to ask libcurl for
    std::string connect_to;   // "name:port:host:port" when a server name is set
    std::string host_header;  // "Host: host[:port]" when a server name is set
};

// With a TLS server name, the request goes to that name (SNI and certificate check) while the
// connection goes to the URL's own host, whose name stays in the Host header.
Result<Target> target_for(const CurlApi& curl, const std::string& url,
                          const std::string& server_name) {
    if (server_name.empty()) return Target{url, "", ""};
    UrlPtr u(curl.url(), UrlFree{&curl});
    if (!u || curl.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return fail(strprintf("invalid URL %s", url.c_str()));
    char* host = nullptr;
    char* port = nullptr;
    curl.url_get(u.get(), CURLUPART_HOST, &host, 0);
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, as connect_to needs a
    // number. The second query below, without that flag, tells whether the URL itself had one.
    curl.url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    std::string h = host ? host : "";
    std::string p = port ? port : "";
    curl.free(host);
    curl.free(port);
    char* explicit_port = nullptr;
    bool has_port = curl.url_get(u.get(), CURLUPART_PORT, &explicit_port, 0) == CURLUE_OK;
    curl.free(explicit_port);

    curl.url_set(u.get(), CURLUPART_HOST, server_name.c_str(), 0);
    char* rewritten = nullptr;
    if (curl.url_get(u.get(), CURLUPART_URL, &rewritten, 0) != CURLUE_OK)
        return fail(strprintf("invalid server name %s", server_name.c_str()));
    // For host a, port 8443 and server name b, connect_to is "b:8443:a:8443" and the header "Host:
    // a:8443". For an https URL without a port they are "b:443:a:443" and "Host: a".
    Target t{rewritten, server_name + ":" + p + ":" + h + ":" + p,
             "Host: " + h + (has_port ? ":" + p : "")};
    curl.free(rewritten);
    return t;
}

// Flattens the error to its text, so the unreached and stopped flags are lost; callers that need
// them use Send.
Result<HttpResponse> as_result(TransportResult<HttpResponse> r) {
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

}  // namespace

const char* method_name(Method method) {
    switch (method) {
        case Method::kGet:
            return "GET";
        case Method::kHead:
            return "HEAD";
        case Method::kPost:
            return "POST";
        case Method::kPut:
            return "PUT";
        case Method::kDelete:
            return "DELETE";
    }
    // Reached only by a value outside the enumeration.
    return "GET";
}

std::string TransportError::text() const {
    return strprintf("%s %s: %s", method_name(method), url.c_str(), detail.c_str());
}

// The lookup is exact and on_header stores names in lower case, so "Retry-After" finds nothing
// where "retry-after" does.
std::string HttpResponse::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
}

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {}

HttpClient::~HttpClient() {
    // Create sets api_ before curl_, so a handle here implies a table; a client whose easy_init
    // failed has nothing to clean up.
    if (curl_) api_->easy_cleanup(static_cast<CURL*>(curl_));
}

Result<std::unique_ptr<HttpClient>> HttpClient::Create(HttpSettings settings) {
    auto api = curl_api();
    if (!api) return std::unexpected(api.error());
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<HttpClient> client(new HttpClient(std::move(settings)));
    client->api_ = *api;
    client->curl_ = client->api_->easy_init();
    if (!client->curl_) return fail("cannot create HTTP client");
    return client;
}

Result<HttpResponse> HttpClient::Get(const std::string& url) {
    return as_result(Send({Method::kGet, url, {}, {}}));
}

Result<HttpResponse> HttpClient::Head(const std::string& url) {
    return as_result(Send({Method::kHead, url, {}, {}}));
}

Result<HttpResponse> HttpClient::Post(const std::string& url, const std::string& body,
                                      const std::string& content_type, const std::string& accept) {
    HttpRequest request{Method::kPost, url, {"Content-Type: " + content_type}, body};
    if (!accept.empty()) request.headers.push_back("Accept: " + accept);
    return as_result(Send(request));
}

TransportResult<HttpResponse> HttpClient::Send(const HttpRequest& request) {
    TransportError failure{request.method, request.url, "", false};
    const CurlApi& curl = *api_;
    auto target = target_for(curl, request.url, settings_.server_name);
    if (!target) {
        failure.detail = target.error().message;
        return std::unexpected(failure);
    }

    CURL* c = static_cast<CURL*>(curl_);
    // Has to come before the options: a HEAD's NOBODY or a PUT's CUSTOMREQUEST would otherwise
    // carry over to the next request, and the previous call left pointers to its own locals in the
    // handle.
    curl.easy_reset(c);  // keeps the connection cache, drops the last request's options
    HttpResponse response;
    Transfer transfer;
    transfer.api = &curl;
    transfer.curl = c;
    transfer.response = &response;
    transfer.request = &request;
    transfer.max_body = settings_.max_response_bytes;
    transfer.header_timeout = settings_.response_header;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    curl.easy_setopt(c, CURLOPT_URL, target->url.c_str());
    curl.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    // libcurl speaks other protocols too; a URL with another scheme fails instead of being
    // fetched.
    curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which do not mix with threads.
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Zero means no limit here, but for the connect time-out below it means libcurl's default of
    // 300 seconds.
    curl.easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(settings_.request_timeout.count()));
    curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(settings_.connect_timeout.count()));
    curl.easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl.easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.keepalive.count()));
    curl.easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.keepalive.count()));
    curl.easy_setopt(c, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    if (settings_.accept_compressed) curl.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl.easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    // Progress calls are off by default; without this on_progress never runs, and neither the
    // header time-out nor a stop during silence would work.
    curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl.easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
#ifdef _WIN32
    // OpenSSL on Windows reads no store of its own: the system's roots are the ROOT store.
    if (settings_.roots.empty() || settings_.roots_add_to_system)
        curl.easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // Copied by libcurl, so the blobs need not outlive the call.
    if (!settings_.client_cert_pem.empty()) {
        curl_blob cert{const_cast<char*>(settings_.client_cert_pem.data()),
                       settings_.client_cert_pem.size(), CURL_BLOB_COPY};
        curl_blob key{const_cast<char*>(settings_.client_key_pem.data()),
                      settings_.client_key_pem.size(), CURL_BLOB_COPY};
        curl.easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
        curl.easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
        curl.easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
        curl.easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!settings_.roots.empty()) {
        curl.easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the store is edited per context
        // Runs when a new TLS connection is set up, not when one is reused.
        curl.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
        curl.easy_setopt(c, CURLOPT_SSL_CTX_DATA, &settings_);
    }

    SlistPtr headers(nullptr, SlistFree{&curl});
    auto add_header = [&](const std::string& h) {
        // slist_append returns the head of the same list, so ownership is released first;
        // otherwise reset would free the list it has just been given.
        headers.reset(curl.slist_append(headers.release(), h.c_str()));
    };
    // libcurl keeps the pointer to a list without copying it, so this one and the headers must
    // live until easy_perform returns.
    SlistPtr connect_to(nullptr, SlistFree{&curl});
    if (!target->connect_to.empty()) {
        connect_to.reset(curl.slist_append(nullptr, target->connect_to.c_str()));
        curl.easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
        add_header(target->host_header);
    }
    bool with_body = false;
    switch (request.method) {
        case Method::kGet:
            curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
            break;
        case Method::kHead:
            curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
            break;
        case Method::kPost:
            curl.easy_setopt(c, CURLOPT_POST, 1L);
            with_body = true;
            break;
        case Method::kPut:
        case Method::kDelete:
            // Changes just the verb; what makes libcurl send a body is POSTFIELDS below. A PUT
            // always sends one, even if empty, a DELETE only when there is something in it.
            curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(request.method));
            with_body = request.method == Method::kPut || !request.body.empty();
            break;
    }
    if (with_body) {
        // The body is not copied, so the request must stay unchanged during the transfer. The
        // explicit size lets it contain zero bytes, which would otherwise end it early.
        curl.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        // Removes the "Expect: 100-continue" header libcurl may add for larger bodies, and with it
        // the pause for the server's go-ahead.
        add_header("Expect:");
    }
    for (const auto& h : request.headers) add_header(h);
    if (headers) curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl.easy_perform(c);
    // The flags come before rc: a transfer ended by a callback shows up in rc merely as a write
    // error or an abort, which would hide the cause.
    if (transfer.stopped) {
        failure.detail = "stopped";
        failure.stopped = true;
        return std::unexpected(failure);
    }
    if (transfer.header_timed_out) {
        failure.detail = "timeout awaiting response headers";
        return std::unexpected(failure);
    }
    if (transfer.too_large) {
        failure.detail = strprintf("answer larger than %zu bytes", transfer.max_body);
        return std::unexpected(failure);
    }
    if (rc != CURLE_OK) {
        // The buffer holds the more specific message but may stay empty; easy_strerror then gives
        // the general text for the code.
        failure.detail = error_buffer[0] ? error_buffer : curl.easy_strerror(rc);
        // A time-out leaves this false, since it can strike after the server has already received
        // the request.
        failure.unreached = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                            rc == CURLE_COULDNT_RESOLVE_PROXY;
        return std::unexpected(failure);
    }
    curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace certnook::net
