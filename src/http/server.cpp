#include "http/server.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/strings.h"
#include "clients/request_signature.h"
#include "http/api_routes.h"
#include "http/payload_crypto.h"
#include "http/request_checks.h"
#include "http/request_log.h"
#include "http/route_table.h"
#include "log/log.h"
#include "platform/io.h"
#include "platform/listen_socket.h"
#include "platform/net_address.h"
#include "platform/socket_wait.h"
#include "platform/tcp_options.h"

namespace certnook::http {
namespace {

using Clock = std::chrono::steady_clock;

// The request log's status for a request whose client hung up before its answer (as nginx).
constexpr unsigned kClientClosedRequest = 499;

// How long the hang-up watch waits before it looks for refreshes parked meanwhile.
constexpr int kHangupLookMs = 100;

// The engine's worker threads, each with its own event loop over its share of connections.
// Two per core: a thread busy with a token's RSA operation leaves its other connections to
// wait, so with one per core the cores idle while requests queue (on 2 cores, 4 threads took
// fresh-token requests from 0.71 to 0.79 of the RSA limit and cut p99 under refreshes by 3).
unsigned worker_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n * 2, 4u, 16u);
}

void debug_line(bool release, const std::string& text) {
    if (!release) platform::write_stdout("[CERTNOOK-debug] " + text + "\n");
}

std::string query_of(const std::string& target) {
    size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// One connection: its client's address, known from the moment it is taken.
struct ConnectionState {
    std::string client;
};

// A refresh parked while its issuance runs on a thread of its own. The thread and the hang-up
// watch both may end the parking; whichever comes first resumes the connection, and from then
// on nothing touches the connection through this.
struct ParkedRefresh {
    enum State { kParked, kAnswered, kHungUp };
    std::mutex mu;
    MHD_Connection* connection = nullptr;
    std::optional<platform::SocketHandle> fd;  // to watch for the client's hang-up
    std::atomic<State> state{kParked};  // changed under `mu`
    std::optional<Answer> answer;       // kAnswered
};

// What a failure report shows of a request; taken before the request is handed to a thread,
// which may outlive its connection.
struct RequestFacts {
    std::string method;
    std::string target;
    HeaderList headers;
};

// One request, from its request line to the end of its answer.
struct RequestState {
    Clock::time_point start = Clock::now();
    std::string target;  // as received, for the log and the redirect's query
    std::string method;
    ConnectionState* connection = nullptr;
    const char* route = "other";  // the route table's label, for the observer
    bool failed = false;          // the answer was an envelope failure
    bool head_checked = false;
    std::shared_ptr<ParkedRefresh> parked;  // a refresh waiting for its issuance
    std::string client_name = "-";          // the verified client of a signed request
};

ConnectionState* connection_state(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
}

unsigned answered_status(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_HTTP_STATUS);
    return info ? info->http_status : 0;
}

HeaderList request_headers(MHD_Connection* c) {
    HeaderList out;
    MHD_get_connection_values_n(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
           size_t value_size) -> MHD_Result {
            static_cast<HeaderList*>(cls)->emplace_back(std::string(key, key_size),
                                                       std::string(value, value_size));
            return MHD_YES;
        },
        &out);
    return out;
}

std::string recovery_report(const RequestFacts& r, const std::string& what, bool release) {
    platform::LocalTime t = platform::local_now();
    std::string out = "\n\n\033[31m";
    out += strprintf("%04d/%02d/%02d %02d:%02d:%02d [Recovery] request failed, answered 500:\n",
                     t.year, t.month, t.day, t.hour, t.minute, t.second);
    if (!release) {
        out += escape_for_log(r.method) + " " + quote_for_log(r.target) + "\r\n";
        for (const auto& [name, value] : r.headers) {
            bool hidden = equals_ignoring_case(name, "authorization") ||
                          equals_ignoring_case(name, "cookie");
            out += escape_for_log(name) + ": " + (hidden ? std::string("*") : quote_for_log(value)) +
                   "\r\n";
        }
        out += "\n";
    }
    out += escape_for_log(what) + "\n\033[0m";
    return out;
}

}  // namespace

// The engine and its hardening, shared by every listener; each listener's route table is its
// dispatch.
struct Engine {
    explicit Engine(HttpSettings s) : settings(std::move(s)), colour(stdout_wants_colour()) {}
    virtual ~Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Answers a request whose head passed the checks.
    virtual MHD_Result dispatch(MHD_Connection* c, RequestState& r, const std::string& path) = 0;

    // ---- engine callbacks ----

    static MHD_Result accept_policy(void* cls, const sockaddr* addr, socklen_t) {
        auto* self = static_cast<Engine*>(cls);
        if (self->settings.allow.everyone()) return MHD_YES;
        auto ip = platform::sockaddr_ip_bytes(addr);
        if (ip && self->settings.allow.allows(*ip)) return MHD_YES;
        for (const std::string& line :
             self->refusals.refused(platform::sockaddr_ip_text(addr), Clock::now()))
            log::line(line);
        return MHD_NO;
    }

    static void on_connection(void*, MHD_Connection* c, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* state = new ConnectionState;
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            if (info && info->client_addr) state->client = platform::sockaddr_ip_text(info->client_addr);
            *socket_context = state;
            return;
        }
        auto* state = static_cast<ConnectionState*>(*socket_context);
        *socket_context = nullptr;
        if (!state) return;
        delete state;
    }

    // The engine's first sight of a request: its target as received, before any decoding.
    static void* on_request_line(void*, const char* uri, MHD_Connection* c) {
        auto* r = new RequestState;
        r->target = uri ? uri : "";
        r->connection = connection_state(c);
        return r;
    }

    static void on_completed(void* cls, MHD_Connection* c, void** request_context,
                             MHD_RequestTerminationCode) {
        auto* self = static_cast<Engine*>(cls);
        auto* r = static_cast<RequestState*>(*request_context);
        *request_context = nullptr;
        if (!r) return;
        unsigned status = answered_status(c);
        if (status == 0 && r->parked && r->parked->state == ParkedRefresh::kHungUp)
            status = kClientClosedRequest;
        // Every request whose line the engine took is logged with its answer, those the engine
        // refused itself (head too large, bad Content-Length) included.
        if (status != 0) self->log_request(*r, status);
        delete r;
    }

    static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                                 const char*, const char*, size_t* upload_size,
                                 void** request_context) {
        auto* self = static_cast<Engine*>(cls);
        auto* r = static_cast<RequestState*>(*request_context);
        if (!r) {
            r = new RequestState;
            r->connection = connection_state(c);
            *request_context = r;
        }
        if (!r->head_checked) {
            // The first call comes with the head alone: refuse here and the engine reads no
            // body and closes the connection after the answer.
            r->head_checked = true;
            r->method = method ? method : "";
            const MHD_ConnectionInfo* head =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
            HeadRefusal refusal = check_request_head(request_headers(c), head ? head->header_size : 0,
                                                     r->target.size(),
                                                     self->settings.max_head_bytes);
            if (refusal.status != 0) return self->refuse(c, refusal);
            return MHD_YES;
        }
        if (*upload_size != 0) {  // not reached: a head announcing a body is refused above
            *upload_size = 0;
            return MHD_YES;
        }
        if (r->parked) {
            std::unique_lock lock(r->parked->mu);
            switch (r->parked->state.load()) {
                case ParkedRefresh::kParked:
                    return MHD_YES;
                case ParkedRefresh::kHungUp:
                    return MHD_NO;  // nobody to answer: the engine closes the connection
                case ParkedRefresh::kAnswered:
                    break;
            }
            const Answer a = *r->parked->answer;
            lock.unlock();
            r->failed = a.failed;
            return send(c, a, false);
        }
        return self->dispatch(c, *r, url ? url : "");
    }

    // ---- answers ----

    static MHD_Result send(MHD_Connection* c, const Answer& a, bool close) {
        MHD_Response* res = MHD_create_response_from_buffer(
            a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
        if (!res) return MHD_NO;
        if (!a.content_type.empty()) MHD_add_response_header(res, "Content-Type", a.content_type.c_str());
        if (!a.location.empty()) MHD_add_response_header(res, "Location", a.location.c_str());
        if (close) MHD_add_response_header(res, "Connection", "close");
        MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(a.status), res);
        MHD_destroy_response(res);
        return queued;
    }

    MHD_Result refuse(MHD_Connection* c, const HeadRefusal& refusal) {
        debug_line(settings.release, strprintf("refused request %d: %s", refusal.status, refusal.reason));
        Answer a{refusal.status, "text/plain", "", {}};
        return send(c, a, true);
    }

    static RequestFacts facts_of(const RequestState& r, MHD_Connection* c) {
        return RequestFacts{r.method, r.target, request_headers(c)};
    }

    Answer recover(const RequestFacts& facts, const std::string& what) {
        platform::write_stderr(recovery_report(facts, what, settings.release));
        return Answer{500, "", "", {}};
    }

    // `facts` is a RequestFacts, or a function making them when needed.
    template <class Facts, class Fn>
    Answer answer_or_recover(const Facts& facts, Fn&& fn) {
        std::string what = "unknown failure";
        try {
            return fn();
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        if constexpr (std::is_same_v<Facts, RequestFacts>)
            return recover(facts, what);
        else
            return recover(facts(), what);
    }

    template <class Fn>
    Answer answer_or_recover(const RequestState& r, MHD_Connection* c, Fn&& fn) {
        return answer_or_recover([&] { return facts_of(r, c); }, std::forward<Fn>(fn));
    }

    void log_request(const RequestState& r, unsigned status) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - r.start).count();
        RequestRecord rec{platform::local_now(), static_cast<int>(status), ns,
                          r.connection ? r.connection->client : std::string(), r.method, r.target,
                          r.client_name};
        platform::write_stdout(request_log_line(rec, colour));
        if (observer) observer(r.route, static_cast<int>(status), r.failed, r.client_name);
    }

    // ---- refreshes in flight ----

    // Runs `fn` on a thread of its own; nullopt, or why no thread could be started (the
    // system's limit on threads or memory): then nothing of it is left counted.
    std::optional<std::string> start_slow_call(std::function<void()> fn) {
        {
            std::lock_guard lock(slow_mu);
            ++slow_calls;
        }
        auto call = [this, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(slow_mu);
            if (--slow_calls == 0) slow_cv.notify_all();
        };
        std::string why = "unknown failure";
        try {
            start_thread(std::move(call));
            return std::nullopt;
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
        }
        std::lock_guard lock(slow_mu);
        if (--slow_calls == 0) slow_cv.notify_all();
        return why;
    }

    // ---- parked refreshes and their clients' hang-ups ----

    // Suspended by the caller, with `p->mu` held so that no answer resumes it before.
    void park(const std::shared_ptr<ParkedRefresh>& p) {
        ++parked_count;
        if (!p->fd) return;
        {
            std::lock_guard lock(watch_mu);
            watched.push_back(p);
        }
        watch_cv.notify_one();
    }

    // Ends the parking with `state`, once; the connection is resumed and not touched again.
    void unpark(ParkedRefresh& p, ParkedRefresh::State state, std::optional<Answer> answer) {
        std::lock_guard lock(p.mu);
        if (p.state != ParkedRefresh::kParked) return;
        p.answer = std::move(answer);
        p.state = state;
        --parked_count;
        MHD_resume_connection(p.connection);
    }

    // A suspended connection is out of the engine's event loop, so a client that hangs up
    // while its refresh waits would hold its connection (and the count of connections from its
    // address) until the issuance ends: this thread looks for hang-ups and lets the engine
    // close those connections. The issuance goes on for whoever else waits on it.
    void watch_hangups() {
        std::unique_lock lock(watch_mu);
        while (true) {
            watch_cv.wait(lock, [this] { return watch_stop || !watched.empty(); });
            if (watch_stop) return;
            const std::vector<std::shared_ptr<ParkedRefresh>> now = watched;
            lock.unlock();
            std::vector<platform::HangupWait> waits;
            waits.reserve(now.size());
            for (const auto& p : now) waits.push_back(platform::HangupWait{*p->fd});
            const int ready = platform::wait_hangups(waits, kHangupLookMs);
            lock.lock();
            if (ready < 0) {  // not expected; look again after a pause rather than spin
                watch_cv.wait_for(lock, std::chrono::milliseconds(kHangupLookMs),
                                  [this] { return watch_stop; });
                continue;
            }
            lock.unlock();
            for (size_t i = 0; i < now.size(); ++i)
                if (waits[i].hung_up) unpark(*now[i], ParkedRefresh::kHungUp, std::nullopt);
            lock.lock();
            std::erase_if(watched, [&](const std::shared_ptr<ParkedRefresh>& p) {
                if (p->state != ParkedRefresh::kParked) return true;
                for (size_t i = 0; i < now.size(); ++i)
                    if (now[i] == p) return waits[i].unknown;
                return false;
            });
        }
    }

    Status start_watch() {
        try {
            watcher = std::thread([this] { watch_hangups(); });
        } catch (const std::exception& e) {
            return fail(std::string("HTTP server cannot start: ") + e.what());
        }
        return {};
    }

    void stop_watch() {
        {
            std::lock_guard lock(watch_mu);
            watch_stop = true;
        }
        watch_cv.notify_all();
        if (watcher.joinable()) watcher.join();
    }

    void wait_for_slow_calls() {
        std::unique_lock lock(slow_mu);
        slow_cv.wait(lock, [this] { return slow_calls == 0; });
    }

    Status start();
    void stop();

    const HttpSettings settings;
    const bool colour;
    RequestObserver observer;  // set before start
    ThreadStarter start_thread = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
    MHD_Daemon* daemon = nullptr;
    int port = 0;
    RefusalLog refusals;
    std::mutex slow_mu;
    std::condition_variable slow_cv;
    size_t slow_calls = 0;
    std::atomic<size_t> parked_count{0};
    std::thread watcher;
    std::mutex watch_mu;
    std::condition_variable watch_cv;
    bool watch_stop = false;
    std::vector<std::shared_ptr<ParkedRefresh>> watched;
};

struct ApiServer::Impl : Engine {
    Impl(std::shared_ptr<const config::AppConfig> config, EntryReader entries,
         acme::IssuanceRegistry& issuance, RefreshGuard refresh, HttpSettings s,
         ApiClients api_clients)
        : Engine(std::move(s)),
          routes(ApiView{config, std::make_shared<TokenUnwrapper>(config->Encrypt.PriKey)},
                 std::move(entries), issuance, std::move(refresh)),
          clients(std::move(api_clients)) {
        routes.record_with(clients.inventory, clients.now);
    }
    ~Impl() override { stop(); }

    // The client of the request: null for an unsigned one the mode lets through, else the
    // verified client; or the 401 to answer. Every refusal gets the same answer, whatever its
    // reason (which only the service's log shows).
    std::expected<std::shared_ptr<const clients::ClientRecord>, Answer> identify(
        MHD_Connection* c, const RequestState& r) {
        struct Fields {
            clients::ReceivedSignature got;
            size_t inputs = 0, signatures = 0;
        } f;
        MHD_get_connection_values_n(
            c, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
               size_t value_size) -> MHD_Result {
                auto* seen = static_cast<Fields*>(cls);
                const std::string_view name(key, key_size);
                if (equals_ignoring_case(name, "Signature-Input")) {
                    if (++seen->inputs == 1) seen->got.signature_input.emplace(value, value_size);
                } else if (equals_ignoring_case(name, "Signature")) {
                    if (++seen->signatures == 1) seen->got.signature.emplace(value, value_size);
                }
                return MHD_YES;
            },
            &f);
        if (!f.got.present()) {
            if (clients_mode(clients.settings, *routes.view()->config) == ClientsMode::kRequired) {
                debug_line(settings.release, "refused request 401: unsigned");
                return std::unexpected(unauthorized_client());
            }
            return nullptr;
        }
        const auto now = clients.now();
        std::string why;
        if (f.inputs > 1 || f.signatures > 1) {
            why = "more than one Signature-Input or Signature field";
        } else {
            // What the signature covers is the request as received: the target's path with its
            // percent-encoding and the query untouched.
            const size_t q = r.target.find('?');
            clients::RequestLine line{r.method, r.target.substr(0, q),
                                      q == std::string::npos ? std::string()
                                                             : r.target.substr(q + 1)};
            static const clients::ClientSet kNobody;
            const auto set = clients.current ? clients.current() : nullptr;
            auto verified = clients::verify_request(line, f.got, set ? *set : kNobody, nonces,
                                                    clients::VerifyPolicy{clients.settings.skew},
                                                    now);
            if (verified && verified->client) {
                if (clients.inventory)
                    clients.inventory->seen(verified->client->name,
                                            r.connection ? r.connection->client : std::string(),
                                            now);
                return verified->client;
            }
            why = verified ? std::string("no client") : verified.error();
        }
        if (why.size() > 200) why.resize(200);
        log::line("[INFO] refused a signed request (401): " + escape_for_log(why));
        return std::unexpected(unauthorized_client());
    }

    MHD_Result dispatch(MHD_Connection* c, RequestState& r, const std::string& path) override {
        RouteMatch m = match_route(r.method, path);
        if (m.kind == RouteMatch::kHandler) r.route = route_path(m.route);
        if (m.kind == RouteMatch::kNotFound) return send(c, not_found(), false);
        if (m.kind == RouteMatch::kRedirect) {
            Answer a = moved_permanently(m.redirect_to, query_of(r.target));
            debug_line(settings.release,
                       strprintf("redirecting request 301: %s --> %s", escape_for_log(path).c_str(),
                                 escape_for_log(a.location).c_str()));
            return send(c, a, false);
        }
        Caller caller;
        caller.address = r.connection ? r.connection->client : std::string();
        {
            auto who = answer_or_recover_client(r, c);
            if (!who) {
                r.failed = who.error().failed;
                return send(c, who.error(), false);
            }
            caller.client = std::move(*who);
        }
        if (caller.client) r.client_name = caller.client->name;
        QueryParam q = [c](const std::string& key) {
            const char* value = nullptr;
            size_t size = 0;
            if (MHD_lookup_connection_value_n(c, MHD_GET_ARGUMENT_KIND, key.data(), key.size(),
                                              &value, &size) != MHD_YES ||
                !value)
                return std::string();
            return std::string(value, size);
        };
        // A client's refresh it may not ask for is refused at once, without a thread of its own.
        const bool refused_refresh =
            caller.client && (!caller.client->refresh || !caller_may(caller, q("name")));
        if (m.route == Route::kRefresh && !refused_refresh) {
            // An issuance can take minutes: it waits on a thread of its own while the engine's
            // threads go on with other connections. The thread may outlive the request (its
            // client hung up), so it keeps copies of what it needs.
            auto parked = std::make_shared<ParkedRefresh>();
            parked->connection = c;
            const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (fd) parked->fd = static_cast<platform::SocketHandle>(fd->connect_fd);
            RequestFacts facts = facts_of(r, c);
            std::unique_lock lock(parked->mu);
            auto not_started = start_slow_call(
                [this, parked, facts, caller, name = q("name"), token = q("token")] {
                    QueryParam saved = [&name, &token](const std::string& key) {
                        return key == "name" ? name : key == "token" ? token : std::string();
                    };
                    Answer a = answer_or_recover(
                        facts, [&] { return routes.answer(Route::kRefresh, saved, caller); });
                    unpark(*parked, ParkedRefresh::kAnswered, std::move(a));
                });
            if (not_started) {
                lock.unlock();
                return send(c, recover(facts, "cannot start the refresh: " + *not_started), false);
            }
            r.parked = parked;
            MHD_suspend_connection(c);
            park(parked);
            return MHD_YES;
        }
        Answer a = answer_or_recover(r, c, [&] { return routes.answer(m.route, q, caller); });
        r.failed = a.failed;
        return send(c, a, false);
    }

    // identify(), with a failure inside it answered 500 as a route's would be.
    std::expected<std::shared_ptr<const clients::ClientRecord>, Answer> answer_or_recover_client(
        const RequestState& r, MHD_Connection* c) {
        std::optional<std::expected<std::shared_ptr<const clients::ClientRecord>, Answer>> out;
        Answer failed = answer_or_recover(r, c, [&] {
            out = identify(c, r);
            return Answer{};
        });
        if (!out) return std::unexpected(failed);
        return std::move(*out);
    }

    ApiRoutes routes;
    ApiClients clients;
    clients::NonceCache nonces;  // this instance's: a nonce is taken once within the window
};

// GET on a fixed set of paths, each answered by its own function; everything else is 404.
struct PageServer::Impl : Engine {
    Impl(std::vector<Page> p, HttpSettings s) : Engine(std::move(s)), pages(std::move(p)) {}
    ~Impl() override { stop(); }

    MHD_Result dispatch(MHD_Connection* c, RequestState& r, const std::string& path) override {
        if (r.method == "GET")
            for (const Page& page : pages)
                if (path == page.path) {
                    r.route = page.path;
                    return send(c, answer_or_recover(r, c, page.answer), false);
                }
        return send(c, not_found(), false);
    }

    const std::vector<Page> pages;
};

ApiServer::ApiServer(const config::AppConfig& config, EntryReader entries,
                     acme::IssuanceRegistry& issuance, RefreshGuard refresh, HttpSettings settings,
                     ApiClients clients)
    : ApiServer(std::make_shared<const config::AppConfig>(config), std::move(entries), issuance,
                std::move(refresh), std::move(settings), std::move(clients)) {}

ApiServer::ApiServer(std::shared_ptr<const config::AppConfig> config, EntryReader entries,
                     acme::IssuanceRegistry& issuance, RefreshGuard refresh, HttpSettings settings,
                     ApiClients clients)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(entries), issuance,
                                   std::move(refresh), std::move(settings), std::move(clients))) {
    const bool release = impl_->settings.release;
    debug_line(release,
               "[WARNING] Creating the API engine with the request logger and recovery attached.");
    debug_line(release,
               "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
               " - using env:\texport CERTNOOK_HTTP_MODE=release");
    for (const auto& r : kRoutes)
        debug_line(release, strprintf("%-6s %-25s --> %s (3 handlers)", "GET", r.path, r.handler));
}

void ApiServer::Reconfigure(std::shared_ptr<const config::AppConfig> config) {
    const auto current = impl_->routes.view();
    auto tokens = current->config->Encrypt.PriKey == config->Encrypt.PriKey
                      ? current->tokens
                      : std::make_shared<TokenUnwrapper>(config->Encrypt.PriKey);
    const ClientsMode before = clients_mode(impl_->clients.settings, *current->config);
    const ClientsMode after = clients_mode(impl_->clients.settings, *config);
    impl_->routes.use(ApiView{std::move(config), std::move(tokens)});
    if (before != after) log::linef("API clients are now %s", mode_name(after));
}

ApiServer::~ApiServer() {
    Stop();
}

Status Engine::start() {
    Engine& s = *this;
    const HttpSettings& cfg = s.settings;
    auto fd = platform::open_listen_socket(cfg.host, cfg.port);
    if (!fd) return fail("HTTP server " + fd.error().message);
    s.port = platform::socket_address(*fd, false).port;
    // Each connection needs a descriptor; the soft limit is often 1024.
    platform::raise_open_file_limit(cfg.max_connections + 64UL);
    // The engine's memory per connection bounds the request head; room is left beside the
    // head for its parsed fields and the answer's header lines.
    const size_t memory = cfg.max_head_bytes * 2 + 4096;
    s.daemon = MHD_start_daemon(
        MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_ALLOW_SUSPEND_RESUME |
            MHD_USE_ITC | MHD_USE_TURBO,
        0, &Engine::accept_policy, &s, &Engine::on_request, &s,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(*fd),
        MHD_OPTION_THREAD_POOL_SIZE, worker_threads(),
        MHD_OPTION_CONNECTION_LIMIT, cfg.max_connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, cfg.max_connections_per_ip,
        MHD_OPTION_CONNECTION_TIMEOUT, cfg.timeout_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory,
        // Not the strict mode: it refuses HTTP/1.1 requests without Host, which callers have
        // never had to send, and answers them with a malformed 400.
        MHD_OPTION_STRICT_FOR_CLIENT, 0,
        MHD_OPTION_NOTIFY_CONNECTION, &Engine::on_connection, &s,
        MHD_OPTION_URI_LOG_CALLBACK, &Engine::on_request_line, &s,
        MHD_OPTION_NOTIFY_COMPLETED, &Engine::on_completed, &s,
        MHD_OPTION_END);
    if (!s.daemon) {
        platform::close_socket(*fd);
        return fail(strprintf("HTTP server cannot listen on %s:%d: the HTTP engine did not start",
                              cfg.host.c_str(), cfg.port));
    }
    debug_line(cfg.release, strprintf("Listening and serving HTTP on %s:%d", cfg.host.c_str(), s.port));
    return {};
}

void Engine::stop() {
    Engine& s = *this;
    if (!s.daemon) return;
    MHD_socket listen = MHD_quiesce_daemon(s.daemon);
    s.wait_for_slow_calls();
    s.stop_watch();  // every parking has ended: the refreshes' threads are done
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
    if (listen != MHD_INVALID_SOCKET) platform::close_socket(static_cast<platform::SocketHandle>(listen));
    for (const std::string& line : s.refusals.flush(Clock::now())) log::line(line);
}

Status ApiServer::Start() {
    if (auto started = impl_->start(); !started) return started;
    if (auto watching = impl_->start_watch(); !watching) {
        impl_->stop();
        return watching;
    }
    return {};
}

void ApiServer::StartThreadsWith(ThreadStarter starter) {
    impl_->start_thread = std::move(starter);
}

size_t ApiServer::parked_refreshes() const {
    return impl_->parked_count;
}

int ApiServer::port() const {
    return impl_->port;
}

void ApiServer::Stop() {
    impl_->stop();
}

void ApiServer::OnAnswered(RequestObserver observer) {
    impl_->observer = std::move(observer);
}

PageServer::PageServer(std::vector<Page> pages, HttpSettings settings)
    : impl_(std::make_unique<Impl>(std::move(pages), std::move(settings))) {}

PageServer::~PageServer() {
    Stop();
}

Status PageServer::Start() {
    return impl_->start();
}

int PageServer::port() const {
    return impl_->port;
}

void PageServer::Stop() {
    impl_->stop();
}

}  // namespace certnook::http
