/*
 * Serves one accepted connection, from its first request to the close, on the calling worker
 * thread. The loop waits for a request's first byte, lets the library parse and answer it through
 * one stream, flushes, and repeats until a limit, a failure or a stop ends it. Two thread-local
 * variables link this loop to code that runs inside process_request on the same thread.
 */
#include "http/connection_server.h"

#include <chrono>

#include "http/connection_stream.h"

namespace certnook::http {
namespace {

thread_local std::string t_connection_address;
thread_local bool t_close_after_answer = false;

// How often a connection waiting for its next request looks whether the server is stopping.
constexpr int kStopCheckMs = 100;

}  // namespace

const std::string& ConnectionServer::connection_address() {
    return t_connection_address;
}

void ConnectionServer::close_after_answer() {
    t_close_after_answer = true;
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    bool ok = false;
    {
        ConnectionStream strm(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                              seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
        t_connection_address = strm.peer_ip();
        // A worker thread serves one connection after another, so a flag left set by the last one
        // would end this one after its first answer.
        t_close_after_answer = false;
        auto next_request = [&] {
            // The keep-alive time-out, in slices so a stopping server is noticed soon.
            auto deadline = std::chrono::steady_clock::now() + seconds(keep_alive_timeout_sec_);
            for (;;) {
                if (svr_sock_ == INVALID_SOCKET) return false;
                int r = strm.wait_readable(kStopCheckMs);
                if (r != 0) return r > 0;
                if (std::chrono::steady_clock::now() >= deadline) return false;
            }
        };
        for (size_t left = keep_alive_max_count_; left > 0 && next_request(); --left) {
            bool closed = false;
            ok = process_request(strm, left == 1, closed, nullptr);
            // The answer may still sit in the stream's gather buffer. Without this flush the
            // client would wait for it while the loop waits for the client's next request.
            if (!strm.flush()) ok = false;
            if (!ok || closed || t_close_after_answer) break;
        }
        t_connection_address.clear();
    }
    httplib::detail::close_socket(sock);
    return ok;
}

}  // namespace certnook::http
