// The server over real loopback sockets: routing, 404/301, recovery, the request log and
// refreshes that must not hold up the other routes.
#include "http/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <system_error>
#include <thread>
#include <tuple>

#include "clients/request_signature.h"
#include "crypto/aes_cfb.h"
#include "crypto/encoding.h"
#include "crypto/rsa_keys.h"
#include "crypto_test_support.h"
#include "platform/socket_wait.h"
#include "support/platform_quirks.h"

namespace certnook::http {
namespace {

using testing_support::test_key;
using testing_support::wrap;

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_.Encrypt.PriKey = test_key().private_text;
        config_.Domains = std::vector<config::Domain>{{"www", "a@b.c", std::nullopt}};
        registry_ = std::make_unique<acme::IssuanceRegistry>([this](const config::Domain&) {
            ++issuances_;
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return released_; });
            return Status{};
        });
        reader_ = [](const std::string& name) -> std::expected<store::EntryFiles, store::EntryFault> {
            if (name == "boom") throw std::runtime_error("disk on fire");
            if (name != "www") return std::unexpected(store::EntryFault::kNoEntry);
            return store::EntryFiles{"chain", "key", "info"};
        };
        server_ = std::make_unique<ApiServer>(config_, reader_, *registry_, RefreshGuard{}, settings());
        ASSERT_TRUE(server_->Start());
    }
    static HttpSettings settings() {
        HttpSettings s;
        s.host = "127.0.0.1";
        s.port = 0;
        return s;
    }
    // A server of other settings in place of the first, before any refresh.
    void restart(const HttpSettings& s, ThreadStarter starter = nullptr) {
        server_->Stop();
        server_ = std::make_unique<ApiServer>(config_, reader_, *registry_, RefreshGuard{}, s);
        if (starter) server_->StartThreadsWith(std::move(starter));
        ASSERT_TRUE(server_->Start());
    }
    void TearDown() override { stop(); }
    // Stops the server, so every request line has been logged.
    void stop() {
        release();
        server_->Stop();
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(10, 0);
        return c;
    }
    std::string token() { return crypto::hex_encode(wrap(std::string(16, 't'))); }

    config::AppConfig config_;
    EntryReader reader_;
    std::unique_ptr<acme::IssuanceRegistry> registry_;
    std::unique_ptr<ApiServer> server_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::atomic<int> issuances_{0};
};

TEST_F(ServerTest, NotFoundForOtherPathsAndMethods) {
    auto c = client();
    auto check = [](const httplib::Result& r, const char* what) {
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->status, 404) << what;
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain") << what;
    };
    auto get = c.Get("/");
    check(get, "GET /");
    EXPECT_EQ(get->body, "404 page not found");
    auto post = c.Post("/api/v1/cert", "", "text/plain");
    check(post, "POST");
    EXPECT_EQ(post->body, "404 page not found");
    check(c.Head("/api/v1/domain/list"), "HEAD");
    check(c.Delete("/api/v1/refresh"), "DELETE");
    check(c.Get("/api/v1/cert//"), "double slash");
}

TEST_F(ServerTest, UnknownMethodIsNotFoundToo) {
    httplib::Request req;
    req.method = "BREW";
    req.path = "/api/v1/cert";
    auto c = client();
    auto r = c.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found");
}

TEST_F(ServerTest, TrailingSlashRedirectsKeepingTheQuery) {
    auto c = client();
    auto r = c.Get("/api/v1/cert/?name=www&token=abcd&x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->get_header_value("Location"), "/api/v1/cert?name=www&token=abcd&x");
}

TEST_F(ServerTest, AnswersInTheJsonEnvelope) {
    auto c = client();
    auto r = c.Get(("/api/v1/cert?name=www&token=" + token()).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(r->body.ends_with(",\"msg\":\"Success\"}"));
    // Percent-decoding of parameters: "%2e%2e" is ".." and is refused.
    auto dots = c.Get(("/api/v1/cert?name=%2e%2e&token=" + token()).c_str());
    EXPECT_EQ(dots->body, "{\"code\":500,\"msg\":\"Name does not exist.\"}");
}

TEST_F(ServerTest, RecoversFromAFailingHandler) {
    auto c = client();
    ::testing::internal::CaptureStderr();
    auto r = c.Get(("/api/v1/cert?name=boom&token=" + token()).c_str(),
                   {{"Authorization", "Bearer secret"}});
    std::string report = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(report.starts_with("\n\n\033[31m")) << report;
    EXPECT_NE(report.find("disk on fire"), std::string::npos);
    EXPECT_NE(report.find("Authorization: *"), std::string::npos);
    EXPECT_EQ(report.find("secret"), std::string::npos);
    auto next = c.Get(("/api/v1/cert?name=www&token=" + token()).c_str());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, RequestLogShowsTheConnectionsAddress) {
    auto c = client();
    ::testing::internal::CaptureStdout();
    auto r = c.Get("/nowhere?x=1", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Real-IP", "7.7.7.7"}});
    // The line is written after the answer is sent: wait for the server to finish.
    c.stop();
    stop();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    EXPECT_NE(out.find("| 404 |"), std::string::npos) << out;
    EXPECT_NE(out.find("|       127.0.0.1 | GET      \"/nowhere?x=1\" -\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("6.6.6.6"), std::string::npos);
    EXPECT_EQ(out.find("7.7.7.7"), std::string::npos);
}

// Sends raw bytes on a fresh connection and reads until the server closes it or `answers`
// status lines have come.
std::string exchange(int port, const std::string& bytes, int answers) {
    httplib::Error error = httplib::Error::Success;
    socket_t fd = httplib::detail::create_client_socket("127.0.0.1", "", port, AF_INET, false,
                                                        nullptr, 5, 0, 10, 0, 10, 0, "", error);
    if (fd == INVALID_SOCKET) return {};
    std::string got;
    if (httplib::detail::send_socket(fd, bytes.data(), bytes.size(), 0) ==
        static_cast<ssize_t>(bytes.size())) {
        auto count = [&got] {
            int n = 0;
            for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
                 at = got.find("HTTP/1.1 ", at + 1))
                ++n;
            return n;
        };
        char buf[4096];
        while (count() < answers) {
            ssize_t n = httplib::detail::read_socket(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    httplib::detail::close_socket(fd);
    return got;
}

TEST_F(ServerTest, OddMethodsAreLoggedEscapedWithTheConnectionsAddress) {
    // Found by fuzzing: a method with terminal escapes gets its log line, escaped, with the
    // client's address; a line without version is refused by the engine before any request.
    ::testing::internal::CaptureStdout();
    std::string odd = exchange(server_->port(),
                               "G\x1b[31mE\x1b[0mT /api/v1/cert HTTP/1.1\r\nHost: x\r\n"
                               "Connection: close\r\n\r\n",
                               3);
    std::string refused = exchange(server_->port(), "GET /api/v1/cert\r\nHost: x\r\n\r\n", 3);
    stop();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(odd.rfind("HTTP/1.1 404 ", 0), 0u) << odd;
    EXPECT_EQ(refused.rfind("HTTP/1.1 400 ", 0), 0u) << refused;
    EXPECT_NE(out.find("|       127.0.0.1 | G\\x1b[31mE\\x1b[0mT "), std::string::npos) << out;
    EXPECT_EQ(out.find("Host:"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST_F(ServerTest, PipelinedRequestsAreAllAnswered) {
    // Both requests arrive in one segment: the bytes of the second must survive the first.
    std::string got = exchange(server_->port(),
                               "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /api/v1/cert?name=www&token=" + token() +
                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                               2);
    size_t first = got.find("HTTP/1.1 404 ");
    size_t second = got.find("HTTP/1.1 200 ", first);
    EXPECT_NE(first, std::string::npos) << got;
    EXPECT_NE(second, std::string::npos) << got;
    EXPECT_NE(got.find("\"code\":200"), std::string::npos) << got;
}

TEST_F(ServerTest, RefreshesShareOneIssuanceAndDoNotBlockOtherRoutes) {
    std::vector<std::future<httplib::Result>> refreshes;
    for (int i = 0; i < 8; ++i) {
        refreshes.push_back(std::async(std::launch::async, [this] {
            httplib::Client c("127.0.0.1", server_->port());
            c.set_read_timeout(30, 0);
            return c.Get("/api/v1/refresh?name=www");
        }));
    }
    while (registry_->Callers("www") < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // With eight refreshes parked, the other routes still answer.
    for (int i = 0; i < 20; ++i) {
        auto c = client();
        c.set_read_timeout(5, 0);
        auto r = c.Get(("/api/v1/cert?name=www&token=" + token()).c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    release();
    for (auto& f : refreshes) {
        auto r = f.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "{\"code\":200,\"msg\":\"Success\"}");
    }
    EXPECT_EQ(issuances_, 1);
}

// A connection to the server with `bytes` sent on it, or INVALID_SOCKET.
socket_t connect_and_send(int port, const std::string& bytes) {
    httplib::Error error = httplib::Error::Success;
    socket_t fd = httplib::detail::create_client_socket("127.0.0.1", "", port, AF_INET, false,
                                                        nullptr, 5, 0, 10, 0, 10, 0, "", error);
    if (fd == INVALID_SOCKET) return fd;
    if (httplib::detail::send_socket(fd, bytes.data(), bytes.size(), 0) !=
        static_cast<ssize_t>(bytes.size())) {
        httplib::detail::close_socket(fd);
        return INVALID_SOCKET;
    }
    return fd;
}

// Reads until the server closes the connection.
void read_to_end(socket_t fd) {
    char buf[512];
    while (httplib::detail::read_socket(fd, buf, sizeof buf, 0) > 0) {
    }
}

void wait_until(const std::function<bool()>& ready) {
    while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(ServerTest, ARefreshWhoseThreadCannotStartIsAnswered500AndHoldsNothing) {
    std::atomic<int> starts{0};
    restart(settings(), [&starts](std::function<void()> fn) {
        if (++starts == 1)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread");
        std::thread(std::move(fn)).detach();
    });
    auto c = client();
    ::testing::internal::CaptureStderr();
    auto r = c.Get("/api/v1/refresh?name=www");
    std::string report = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_NE(report.find("cannot start the refresh: no thread"), std::string::npos) << report;
    EXPECT_EQ(server_->parked_refreshes(), 0u);
    EXPECT_EQ(issuances_, 0);
    // The same connection goes on, and the next refresh gets its thread.
    release();
    auto next = c.Get("/api/v1/refresh?name=www");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "{\"code\":200,\"msg\":\"Success\"}");
    EXPECT_EQ(issuances_, 1);
    // Stop waits for the refreshes it counts: the one that never started is not among them.
    server_->Stop();
}

// A suspended connection is out of the engine's event loop: a client that went away while
// its refresh waited would hold its connection, and its address's share of them, until the
// issuance ended. With one connection per address, each hang-up must free the only one.
TEST_F(ServerTest, AClientThatHangsUpOnARefreshFreesItsConnectionWhileTheIssuanceGoesOn) {
    HttpSettings one = settings();
    one.max_connections_per_ip = 1;
    restart(one);
    ::testing::internal::CaptureStdout();
    const std::string refresh = "GET /api/v1/refresh?name=www HTTP/1.1\r\nHost: x\r\n\r\n";
    struct HangUp {
        const char* what;
        std::string more;  // sent after the refresh
        void (*end)(socket_t);
    };
    const HangUp cases[] = {
        {"closes", "", [](socket_t fd) { httplib::detail::close_socket(fd); }},
        {"resets", "",
         [](socket_t fd) {
             linger abort{1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                        sizeof abort);
             httplib::detail::close_socket(fd);
         }},
        {"closes its sending side", "",
         [](socket_t fd) {
#ifdef _WIN32
             shutdown(fd, SD_SEND);
#else
             shutdown(fd, SHUT_WR);
#endif
             read_to_end(fd);
             httplib::detail::close_socket(fd);
         }},
#ifndef _WIN32
        // Windows tells a close behind waiting bytes only as readability, which they already
        // cause: there the connection waits for the issuance's end.
        {"sends another request, then closes", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n",
         [](socket_t fd) { httplib::detail::close_socket(fd); }},
#endif
    };
    // The engine closes a connection a little after its last answer or hang-up: until then the
    // address's only one is still taken, and a new one is closed at once (and tried again).
    auto park = [&](const std::string& bytes) {
        while (true) {
            socket_t fd = connect_and_send(server_->port(), bytes);
            if (fd == INVALID_SOCKET) return fd;
            // A parked refresh gets no byte: a readable socket was closed by the engine.
            while (server_->parked_refreshes() == 0)
                if (platform::wait_socket(static_cast<platform::SocketHandle>(fd), false, 1) == 1) break;
            if (server_->parked_refreshes() == 1) return fd;
            httplib::detail::close_socket(fd);
        }
    };
    int callers = 0;
    for (const HangUp& h : cases) {
        SCOPED_TRACE(h.what);
        socket_t fd = park(refresh + h.more);
        ASSERT_NE(fd, INVALID_SOCKET);
        ++callers;
        wait_until([&] { return registry_->Callers("www") == callers; });
        h.end(fd);
        wait_until([&] { return server_->parked_refreshes() == 0; });
        EXPECT_TRUE(registry_->Running("www"));
        bool served = false;
        for (int attempt = 0; attempt < 500 && !served; ++attempt) {
            auto c = client();
            auto r = c.Get(("/api/v1/cert?name=www&token=" + token()).c_str());
            served = r && r->status == 200;
            if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(served);
    }
    // A refresh that stays connected joins the same issuance and gets its answer.
    auto waiting = std::async(std::launch::async, [this] {
        while (true) {
            httplib::Client c("127.0.0.1", server_->port());
            c.set_read_timeout(30, 0);
            if (auto r = c.Get("/api/v1/refresh?name=www")) return r;
        }
    });
    wait_until([&] { return registry_->Callers("www") == callers + 1; });
    release();
    auto r = waiting.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"code\":200,\"msg\":\"Success\"}");
    EXPECT_EQ(issuances_, 1);
    server_->Stop();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(server_->parked_refreshes(), 0u);
    // Each hang-up is in the request log, with nginx's status for it.
    int hung_up = 0;
    for (size_t at = out.find("| 499 |"); at != std::string::npos; at = out.find("| 499 |", at + 1))
        ++hung_up;
    EXPECT_EQ(hung_up, callers) << out;
}

TEST_F(ServerTest, RefusalsOfTheAllowListAreFoldedInTheLog) {
    HttpSettings others = settings();
    others.allow = *ClientAllowList::Parse("127.0.0.2");
    restart(others);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        socket_t fd = connect_and_send(server_->port(), "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
        if (fd == INVALID_SOCKET) continue;  // refused before the request could go
        read_to_end(fd);  // the engine closed it: the refusal was made
        httplib::detail::close_socket(fd);
    }
    server_->Stop();  // says what was folded
    std::string err = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, 2u) << err;
    EXPECT_NE(err.find(" HTTP connection from 127.0.0.1 refused: not in CERTNOOK_API_ALLOW\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" 19 more HTTP connection(s) from 127.0.0.1 refused in the last "),
              std::string::npos)
        << err;
}

// The domain list's payload under `aes_key`, or "" when the answer is not for that key.
std::string listed(const httplib::Result& r, const std::string& aes_key) {
    if (!r || r->status != 200) return "";
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("data")) return "";
    auto bytes = crypto::base64_decode(j["data"].get<std::string>());
    if (!bytes) return "";
    auto text = crypto::DecryptAES(aes_key, *bytes);
    return text ? *text : "";
}

TEST_F(ServerTest, ReconfigureSwapsEntriesAndKeyWhileRequestsRun) {
    auto new_key = crypto::generate_rsa_key(2048);
    ASSERT_TRUE(new_key);
    auto next = std::make_shared<config::AppConfig>(config_);
    next->Encrypt.PriKey = crypto::base64_encode(*crypto::rsa_private_pkcs1_der(new_key->get()));
    next->Domains = std::vector<config::Domain>{{"new", "a@b.c", std::nullopt}};
    const std::string aes(16, 'k');
    const std::string old_token = crypto::hex_encode(wrap(aes));
    const std::string new_token = crypto::hex_encode(wrap(aes, new_key->get()));
    const std::string old_list = "[{\"Name\":\"www\",\"Email\":\"a@b.c\",\"Host\":null}]";
    const std::string new_list = "[{\"Name\":\"new\",\"Email\":\"a@b.c\",\"Host\":null}]";

    // Clients with either key ask all along; every answer is whole: the old list under the
    // old key or the new list under the new one, never a mix.
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, old_ok{0}, new_ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&, i] {
            auto c = client();
            const std::string& t = i % 2 ? new_token : old_token;
            while (!done) {
                auto r = c.Get(("/api/v1/domain/list?token=" + t).c_str());
                std::string text = listed(r, aes);
                const bool old_key = &t == &old_token;
                if (!(r && r->status == 200))
                    ++wrong;  // a failed request: never expected
                else if (text == (old_key ? old_list : new_list))
                    ++(old_key ? old_ok : new_ok);
                else if (text == old_list || text == new_list)
                    ++wrong;  // one view's list under the other view's key
            }
        });
    }
    while (old_ok < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->Reconfigure(next);
    while (new_ok < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong, 0);

    // From now on the old key's token opens nothing and the new one's opens the new list.
    auto c = client();
    const std::string stale = listed(c.Get(("/api/v1/domain/list?token=" + old_token).c_str()), aes);
    EXPECT_NE(stale, old_list);
    EXPECT_NE(stale, new_list);
    EXPECT_EQ(listed(c.Get(("/api/v1/domain/list?token=" + new_token).c_str()), aes), new_list);
    // The cert route reads the store, not the list: an entry that left it is still served.
    auto r = c.Get(("/api/v1/cert?name=www&token=" + new_token).c_str());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body.ends_with(",\"msg\":\"Success\"}")) << r->body;
}

TEST(ServerBind, ATakenPortIsAnErrorWithTheReason) {
    config::AppConfig config;
    acme::IssuanceRegistry registry([](const config::Domain&) { return Status{}; });
    HttpSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    ApiServer first(config, {}, registry, {}, settings);
    ASSERT_TRUE(first.Start());
    settings.port = first.port();
    ApiServer second(config, {}, registry, {}, settings);
    auto started = second.Start();
    ASSERT_FALSE(started);
    // WSAEADDRINUSE is 10048; the system words it (Wine has no text for it).
    EXPECT_EQ(started.error().message,
              "HTTP server cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": " +
                  testing_support::os_error_text("Address already in use", 10048));
    second.Stop();  // nothing to stop
}

TEST(ServerObserver, IsToldEachAnswersRouteAndStatus) {
    config::AppConfig config;
    config.Encrypt.PriKey = test_key().private_text;
    acme::IssuanceRegistry registry([](const config::Domain&) { return Status{}; });
    HttpSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.max_head_bytes = 1024;
    ApiServer server(config, {}, registry, {}, settings);
    std::mutex mu;
    std::vector<std::tuple<std::string, int, bool>> seen;
    server.OnAnswered([&](std::string_view route, int status, bool failed, std::string_view) {
        std::lock_guard lock(mu);
        seen.emplace_back(std::string(route), status, failed);
    });
    ASSERT_TRUE(server.Start());
    httplib::Client c("127.0.0.1", server.port());
    EXPECT_TRUE(c.Get("/api/v1/domain/list"));  // no token: a failure in an HTTP 200
    EXPECT_TRUE(c.Get("/api/v1/domain/list?token=" + crypto::hex_encode(wrap(std::string(16, 't')))));
    EXPECT_TRUE(c.Get("/api/v1/cert/"));
    EXPECT_TRUE(c.Get("/nowhere"));
    EXPECT_TRUE(c.Get("/api/v1/cert", {{"X-Big", std::string(2000, 'b')}}));
    server.Stop();  // every answer's end has been reported
    std::sort(seen.begin(), seen.end());
    // Paths outside the table share one label, so a scanner cannot grow the counts' labels.
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, int, bool>>{
                        {"/api/v1/domain/list", 200, false},
                        {"/api/v1/domain/list", 200, true},
                        {"other", 301, false},
                        {"other", 404, false},
                        {"other", 431, false}}));
}

TEST(PageServer, ServesItsPagesOnGetOnly) {
    HttpSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    PageServer server(
        {{"/metrics", [] { return Answer{200, "text/plain; version=0.0.4", "up 1\n", {}}; }},
         {"/boom", []() -> Answer { throw std::runtime_error("page on fire"); }}},
        settings);
    ASSERT_TRUE(server.Start());
    httplib::Client c("127.0.0.1", server.port());
    auto page = c.Get("/metrics");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "up 1\n");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/plain; version=0.0.4");
    auto post = c.Post("/metrics", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 404);
    for (const char* path : {"/metrics/", "/api/v1/cert", "/"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }
    auto boom = c.Get("/boom");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 500);
    EXPECT_EQ(boom->body, "");
    server.Stop();
}

// Signed requests from several threads at once (the verifier, the nonce cache and the client
// set are shared by the engine's threads): each is verified and scoped, the observer and the
// log learn the client, a replay is refused, and in the required mode unsigned ones get 401.
TEST_F(ServerTest, SignedRequestsFromManyThreadsAreVerifiedAndScoped) {
    auto key = clients::SigningKey::Generate();
    ASSERT_TRUE(key);
    auto record = std::make_shared<clients::ClientRecord>();
    record->name = "web1";
    record->keys = {key->public_raw()};
    record->entries = {"www"};
    auto set = std::make_shared<clients::ClientSet>();
    set->by_name["web1"] = record;
    ApiClients api;
    api.settings.env_mode = ClientsMode::kRequired;
    api.current = [set] { return std::shared_ptr<const clients::ClientSet>(set); };
    server_->Stop();
    server_ = std::make_unique<ApiServer>(config_, reader_, *registry_, RefreshGuard{}, settings(),
                                          api);
    std::mutex seen_mu;
    std::map<std::string, int> seen;  // "client status"
    server_->OnAnswered([&](std::string_view, int status, bool, std::string_view client) {
        std::lock_guard lock(seen_mu);
        ++seen[std::string(client) + " " + std::to_string(status)];
    });
    ASSERT_TRUE(server_->Start());

    auto headers_for = [&](const std::string& target) {
        const size_t q = target.find('?');
        clients::RequestLine line{"GET", target.substr(0, q),
                                  q == std::string::npos ? "" : target.substr(q + 1)};
        auto h = clients::sign_request(
            *key, "web1", line,
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        EXPECT_TRUE(h);
        return httplib::Headers{{"Signature-Input", h->signature_input},
                                {"Signature", h->signature}};
    };
    constexpr int kThreads = 4, kEach = 20;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            auto c = client();
            for (int i = 0; i < kEach; ++i) {
                const std::string mine = "/api/v1/cert?name=www&token=" + token();
                const std::string other = "/api/v1/cert?name=bare&token=" + token();
                auto a = c.Get(mine, headers_for(mine));
                auto b = c.Get(other, headers_for(other));
                auto u = c.Get(mine);
                if (!a || a->status != 200 || a->body.find("\"data\"") == std::string::npos)
                    ++wrong;
                if (!b || b->status != 403 ||
                    b->body != "{\"code\":403,\"msg\":\"Not allowed for this client.\"}")
                    ++wrong;
                if (!u || u->status != 401 ||
                    u->body != "{\"code\":401,\"msg\":\"Unauthorized client.\"}")
                    ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    auto c = client();
    const std::string target = "/api/v1/domain/list?token=" + token();
    const auto once = headers_for(target);
    auto first = c.Get(target, once);
    auto replay = c.Get(target, once);
    ASSERT_TRUE(first && replay);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(replay->status, 401);
    stop();
    std::lock_guard lock(seen_mu);
    EXPECT_EQ(seen["web1 200"], kThreads * kEach + 1);
    EXPECT_EQ(seen["web1 403"], kThreads * kEach);
    EXPECT_EQ(seen["- 401"], kThreads * kEach + 1);
}

}  // namespace
}  // namespace certnook::http
