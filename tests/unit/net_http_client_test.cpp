/*
 * Exercises the HTTP client against a real server on the loopback interface. Each test starts its
 * own server with the same routes, creates a client and checks one side of the exchange: headers
 * and connection reuse, what a POST carries, the header timeout, the size cap, or the error for a
 * refused connection. Failures come back as error values whose message is searched for the telling
 * part.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "net/http_client.h"
#include "support/loopback_server.h"

namespace certnook::net {
namespace {

// A plain-HTTP server on a free loopback port for the lifetime of a test.
void routes(httplib::Server& server) {
    server.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Replay-Nonce", "n-1");
        res.set_header("Location", "https://ca.test/order/1");
        res.set_content("port " + std::to_string(req.remote_port), "text/plain");
    });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        // Joined with bars so that one comparison checks both headers and the body.
        res.set_content(req.get_header_value("Content-Type") + "|" +
                            req.get_header_value("Accept") + "|" + req.body,
                        "text/plain");
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // cpp-httplib sends nothing until the handler returns, so the client sees no headers for
        // 2.5 seconds, well past the 1 second limit that the timeout test sets.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        res.set_content("late", "text/plain");
    });
    server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
        // 4 << 20 is 4194304, so the body is one byte above the cap named in the expected error.
        res.set_content(std::string((4 << 20) + 1, '['), "application/json");
    });
}

class LocalServer : public testing_support::LoopbackServer {
  public:
    LocalServer() : LoopbackServer(routes) {}
};

TEST(NetHttpClient, HeadersBodyAndConnectionReuse) {
    LocalServer server;
    auto client = HttpClient::Create({});
    ASSERT_TRUE(client.has_value());
    auto first = (*client)->Get(server.url("/headers"));
    auto second = (*client)->Get(server.url("/headers"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    // The server sent Replay-Nonce, and the lower-case lookup must still find it. An absent header
    // reads as an empty string, not as an error.
    EXPECT_EQ(first->header("replay-nonce"), "n-1");
    EXPECT_EQ(first->header("location"), "https://ca.test/order/1");
    EXPECT_EQ(first->header("absent"), "");
    // One handle keeps its connection: both requests came from the same client port.
    EXPECT_EQ(first->body, second->body);
}

TEST(NetHttpClient, PostSendsTypeAcceptAndBody) {
    LocalServer server;
    auto client = HttpClient::Create({});
    ASSERT_TRUE(client.has_value());
    auto r = (*client)->Post(server.url("/echo"), R"({"a":1})", "application/jose+json",
                             "application/pem-certificate-chain");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"(application/jose+json|application/pem-certificate-chain|{"a":1})");
}

TEST(NetHttpClient, ResponseHeadersThatNeverComeEndTheRequest) {
    LocalServer server;
    HttpSettings settings;
    settings.response_header = std::chrono::seconds(1);
    auto client = HttpClient::Create(settings);
    ASSERT_TRUE(client.has_value());
    auto r = (*client)->Get(server.url("/slow"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("timeout awaiting response headers"), std::string::npos)
        << r.error().message;
}

TEST(NetHttpClient, AnswersAboveTheSizeCapAreRefused) {
    LocalServer server;
    auto client = HttpClient::Create({});
    ASSERT_TRUE(client.has_value());
    auto r = (*client)->Get(server.url("/huge"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("answer larger than 4194304 bytes"), std::string::npos)
        << r.error().message;
}

TEST(NetHttpClient, RefusedConnectionNamesTheUrl) {
    int port = 0;
    {
        LocalServer server;  // a port that was just free again
        // The scheme, the loopback address and the colon take 7 + 9 + 1 = 17 characters, so what
        // remains is the port number. The server is destroyed at the end of this block, before the
        // client connects to that port.
        port = std::stoi(server.url("").substr(17));
    }
    auto client = HttpClient::Create({});
    ASSERT_TRUE(client.has_value());
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/dir";
    auto r = (*client)->Get(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(url), std::string::npos);
}

}  // namespace
}  // namespace certnook::net
