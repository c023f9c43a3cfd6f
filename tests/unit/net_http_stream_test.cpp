// Answers streamed to a callback (etcd's watch): bodies past the size cap, the caller ending
// the stream from the callback or from another thread, and error answers kept as usual.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/http_client.h"
#include "support/loopback_server.h"

namespace certnook::net {
namespace {

constexpr size_t kPiece = 64 * 1024;
// Ends the silent part of a stream when the test is over: a peer that left still looks
// writable to the server.
std::atomic<bool> released{false};

void routes(httplib::Server& server) {
    // 16 pieces of 64 KiB, then silence until the client leaves.
    server.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset < 16 * kPiece) {
                std::string piece(kPiece, static_cast<char>('a' + offset / kPiece));
                return sink.write(piece.data(), piece.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return !released && sink.is_writable();
        });
    });
    server.Get("/refused", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content(R"({"error":"no","code":16})", "application/json");
    });
}

// cpp-httplib would gzip the stream, and keep the pieces in its compressor.
HttpSettings plain() {
    HttpSettings s;
    s.accept_compressed = false;
    return s;
}

class StreamServer : public testing_support::LoopbackServer {
  public:
    StreamServer() : LoopbackServer(routes) { released = false; }
    ~StreamServer() { released = true; }
};

TEST(NetHttpStream, PiecesPastTheSizeCapReachTheCallbackUntilItSaysStop) {
    StreamServer server;
    HttpSettings settings = plain();
    settings.max_response_bytes = kPiece;  // a stream is bounded by its receiver instead
    auto client = HttpClient::Create(settings);
    ASSERT_TRUE(client.has_value());
    std::string seen;
    HttpRequest request{Method::kGet, server.url("/stream"), {}, {}};
    request.on_body = [&](std::string_view piece) {
        seen.append(piece);
        return seen.size() < 10 * kPiece;
    };
    auto r = (*client)->Send(request);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().stopped) << r.error().detail;
    EXPECT_FALSE(r.error().unreached);
    ASSERT_GE(seen.size(), 10 * kPiece);
    EXPECT_EQ(seen.front(), 'a');
    EXPECT_EQ(seen[9 * kPiece], 'j');
}

TEST(NetHttpStream, AStopFlagEndsASilentStream) {
    StreamServer server;
    auto client = HttpClient::Create(plain());
    ASSERT_TRUE(client.has_value());
    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    HttpRequest request{Method::kGet, server.url("/stream"), {}, {}};
    request.on_body = [&](std::string_view piece) {
        received += piece.size();
        return true;
    };
    request.stop = &stop;
    std::thread stopper([&] {
        while (received < 16 * kPiece) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;  // the server now sends nothing: only the progress check can see this
    });
    auto r = (*client)->Send(request);
    stopper.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().stopped) << r.error().detail;
    EXPECT_EQ(received.load(), 16 * kPiece);
}

TEST(NetHttpStream, AnErrorAnswerIsKeptInTheResponse) {
    StreamServer server;
    auto client = HttpClient::Create(plain());
    ASSERT_TRUE(client.has_value());
    bool called = false;
    HttpRequest request{Method::kGet, server.url("/refused"), {}, {}};
    request.on_body = [&](std::string_view) {
        called = true;
        return true;
    };
    auto r = (*client)->Send(request);
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"error":"no","code":16})");
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace certnook::net
