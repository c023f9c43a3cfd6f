#include "http/server.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>

#include "base/strings.h"
#include "config/env_lookup.h"
#include "http/api_routes.h"
#include "http/connection_server.h"
#include "http/payload_crypto.h"
#include "http/request_log.h"
#include "http/route_table.h"
#include "http/store_entries.h"
#include "http/task_pool.h"
#include "log/log.h"
#include "platform/io.h"
#include "platform/tcp_options.h"
#include "store/issuance_record.h"

namespace certnook::http {
namespace {

using Clock = std::chrono::steady_clock;

// Worker threads: a few kept, more on demand for connections held by long refreshes.
constexpr size_t kMinWorkers = 2;
constexpr size_t kMaxWorkers = 1024;

// The pre-routing hook and the logger of one request run on the same worker thread.
thread_local Clock::time_point t_request_start;
thread_local bool t_request_started = false;

bool release_mode() {
    auto mode = config::env_or_file("CERTNOOK_HTTP_MODE");
    return mode && *mode == "release";
}

void debug_line(bool release, const std::string& text) {
    if (!release) platform::write_stdout("[CERTNOOK-debug] " + text + "\n");
}

std::string query_of(const std::string& target) {
    size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

void apply(const Answer& a, httplib::Response& res) {
    res.status = a.status;
    if (!a.location.empty()) res.set_header("Location", a.location);
    res.set_content(a.body, a.content_type.c_str());
}

bool is_known_method(const std::string& m) {
    for (const char* known :
         {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"})
        if (m == known) return true;
    return false;
}

bool same_word(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

std::string recovery_report(const httplib::Request& req, const std::string& what, bool release) {
    platform::LocalTime t = platform::local_now();
    std::string out = "\n\n\033[31m";
    out += strprintf("%04d/%02d/%02d %02d:%02d:%02d [Recovery] request failed, answered 500:\n",
                     t.year, t.month, t.day, t.hour, t.minute, t.second);
    if (!release) {
        out += req.method + " " + quote_for_log(req.target) + " " + req.version + "\r\n";
        for (const auto& [name, value] : req.headers) {
            bool hidden = same_word(name, "authorization") || same_word(name, "cookie");
            out += name + ": " + (hidden ? std::string("*") : quote_for_log(value)) + "\r\n";
        }
        out += "\n";
    }
    out += what + "\n\033[0m";
    return out;
}

}  // namespace

int HttpPortFromEnv() {
    auto port = config::env_int("CERTNOOK_HTTP_PORT");
    if (port && *port > 0 && *port <= 65535) return static_cast<int>(*port);
    if (config::env_or_file("CERTNOOK_HTTP_PORT"))
        log::linef("CERTNOOK_HTTP_PORT is not a port number; using %d", kDefaultPort);
    return kDefaultPort;
}

struct ApiServer::Impl {
    Impl(const config::AppConfig& config, EntryReader entries, acme::IssuanceRegistry& issuance,
         RefreshGuard refresh)
        : release(release_mode()),
          colour(stdout_wants_colour()),
          tokens(config.Encrypt.PriKey),
          routes(config, tokens, std::move(entries), issuance, std::move(refresh)) {}

    httplib::Server::HandlerResponse dispatch(const httplib::Request& req, httplib::Response& res) {
        t_request_start = Clock::now();
        t_request_started = true;
        RouteMatch m = match_route(req.method, req.path);
        if (m.kind == RouteMatch::kNotFound) {
            apply(not_found(), res);
        } else if (m.kind == RouteMatch::kRedirect) {
            Answer a = moved_permanently(m.redirect_to, query_of(req.target));
            debug_line(release, strprintf("redirecting request 301: %s --> %s", req.path.c_str(),
                                          a.location.c_str()));
            apply(a, res);
        } else {
            QueryParam q = [&req](const std::string& key) {
                return req.has_param(key.c_str()) ? req.get_param_value(key.c_str()) : "";
            };
            apply(routes.answer(m.route, q), res);
        }
        return httplib::Server::HandlerResponse::Handled;
    }

    void log_request(const httplib::Request& req, const httplib::Response& res) {
        std::int64_t ns = 0;
        if (t_request_started)
            ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t_request_start)
                    .count();
        t_request_started = false;
        // The connection's own address (forwarding headers are not trusted), also for request
        // lines the parser refused before it filled in req.remote_addr.
        RequestRecord r{platform::local_now(),
                        res.status,
                        ns,
                        ConnectionServer::connection_address().empty()
                            ? req.remote_addr
                            : ConnectionServer::connection_address(),
                        req.method,
                        req.target};
        platform::write_stdout(request_log_line(r, colour));
    }

    void recover(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        platform::write_stderr(recovery_report(req, what, release));
        res = httplib::Response();
        res.status = 500;
    }

    const bool release;
    const bool colour;
    TokenUnwrapper tokens;
    ApiRoutes routes;
    ConnectionServer server;
    bool bound = false;
    int port = 0;
    int listen_fd = -1;
};

ApiServer::ApiServer(const config::AppConfig& config, EntryReader entries,
                     acme::IssuanceRegistry& issuance, RefreshGuard refresh)
    : impl_(std::make_unique<Impl>(config, std::move(entries), issuance, std::move(refresh))) {
    Impl& s = *impl_;
    debug_line(s.release,
               "[WARNING] Creating the API engine with the request logger and recovery attached.");
    debug_line(s.release,
               "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
               " - using env:\texport CERTNOOK_HTTP_MODE=release");
    for (const auto& r : kRoutes)
        debug_line(s.release,
                   strprintf("%-6s %-25s --> %s (3 handlers)", "GET", r.path, r.handler));

    s.server.new_task_queue = [] { return new GrowingPool(kMinWorkers, kMaxWorkers); };
    s.server.set_tcp_nodelay(true);
    s.server.set_socket_options([&s](int fd) {
        platform::set_listen_socket_options(fd);
        s.listen_fd = fd;
    });
    s.server.set_keep_alive_max_count(10000);
    s.server.set_payload_max_length(64 * 1024);
    s.server.set_pre_routing_handler(
        [&s](const httplib::Request& req, httplib::Response& res) { return s.dispatch(req, res); });
    s.server.set_logger([&s](const httplib::Request& req, const httplib::Response& res) {
        s.log_request(req, res);
    });
    // The parser refuses methods it does not know with 400 before routing; every method other
    // than GET gets the same 404 as an unknown path. Either way the connection ends there.
    s.server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
            if (res.status == 400) ConnectionServer::close_after_answer();
            if (res.status == 400 && !req.method.empty() && res.body.empty() &&
                !is_known_method(req.method)) {
                apply(not_found(), res);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }));
    s.server.set_exception_handler([&s](const httplib::Request& req, httplib::Response& res,
                                        std::exception_ptr ep) { s.recover(req, res, ep); });
}

ApiServer::~ApiServer() {
    Stop();
}

bool ApiServer::Bind(const std::string& host, int port) {
    Impl& s = *impl_;
    platform::clear_socket_error();
    if (port == 0) {
        s.port = s.server.bind_to_any_port(host);
        s.bound = s.port > 0;
    } else {
        s.bound = s.server.bind_to_port(host, port);
        s.port = port;
    }
    if (!s.bound) {
        int err = platform::last_socket_error();
        log::linef("[ERROR] HTTP server cannot listen on %s:%d: %s", host.c_str(), port,
                   err ? platform::socket_error_text(err).c_str() : "bind failed");
        return false;
    }
    // cpp-httplib listens with a queue of 5: a burst of new connections would wait seconds.
    platform::widen_listen_queue(s.listen_fd);
    debug_line(s.release, strprintf("Listening and serving HTTP on %s:%d", host.c_str(), s.port));
    return true;
}

int ApiServer::port() const {
    return impl_->port;
}

void ApiServer::Serve() {
    if (impl_->bound) impl_->server.listen_after_bind();
}

void ApiServer::Stop() {
    if (impl_->server.is_running()) impl_->server.stop();
}

void InitHttpServer(const std::string& host, int port, const config::AppConfig& config,
                    const store::CertStore& store, acme::IssuanceRegistry& issuance,
                    const RefreshPolicy& refresh) {
    log::linef("Start http server, Listen %d", port);
    RefreshGuard guard{refresh, [&store](const std::string& name) {
                           return store::ReadIssuances(store.entry_dir(name));
                       }};
    ApiServer server(config, cached_entry_reader(store), issuance, std::move(guard));
    if (!server.Bind(host, port)) return;
    server.Serve();
}

}  // namespace certnook::http
