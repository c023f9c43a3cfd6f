#include "http/connection_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/socket_wait.h"

namespace certnook::http {
namespace {

int to_ms(std::chrono::microseconds t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

// An answer is gathered up to this size and sent in one call: headers and body then leave in one
// segment, and the socket is polled once rather than per piece.
constexpr size_t kWriteGather = 64 * 1024;

bool would_block(ssize_t n) {
    return n < 0 && platform::socket_call_again();
}

}  // namespace

ConnectionStream::ConnectionStream(socket_t sock, std::chrono::microseconds read_timeout,
                                   std::chrono::microseconds write_timeout)
    : sock_(sock),
      read_timeout_ms_(to_ms(read_timeout)),
      write_timeout_ms_(to_ms(write_timeout)),
      peer_(platform::socket_address(sock, true)) {}

bool ConnectionStream::is_readable() const {
    return has_buffered() || platform::wait_socket(sock_, false, read_timeout_ms_) > 0;
}

bool ConnectionStream::is_writable() const {
    return platform::wait_socket(sock_, true, write_timeout_ms_) > 0;
}

int ConnectionStream::wait_readable(int timeout_ms) const {
    if (has_buffered()) return 1;
    return platform::wait_socket(sock_, false, timeout_ms);
}

ssize_t ConnectionStream::receive(char* dst, size_t size) {
#ifdef MSG_DONTWAIT
    // Mostly the bytes are there already (the keep-alive wait saw them): no poll first.
    ssize_t n = httplib::detail::read_socket(sock_, dst, size, CPPHTTPLIB_RECV_FLAGS | MSG_DONTWAIT);
    if (!would_block(n)) return n;
#endif
    if (!is_readable()) return -1;
    return httplib::detail::read_socket(sock_, dst, size, CPPHTTPLIB_RECV_FLAGS);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (!has_buffered()) {
        // Whatever the peer is to answer first (such as "100 Continue") must have left.
        if (!flush()) return -1;
        // Large reads go straight to the caller; small ones refill the buffer.
        if (size >= sizeof buf_) return receive(ptr, size);
        ssize_t n = receive(buf_, sizeof buf_);
        if (n <= 0) return n;
        pos_ = 0;
        end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    if (pending_.size() + size > kWriteGather && !flush()) return -1;
    pending_.append(ptr, size);
    if (pending_.size() >= kWriteGather && !flush()) return -1;
    return static_cast<ssize_t>(size);
}

bool ConnectionStream::flush() {
    size_t sent = 0;
    while (sent < pending_.size()) {
        if (!is_writable()) break;
        ssize_t n = httplib::detail::send_socket(sock_, pending_.data() + sent,
                                                 pending_.size() - sent, CPPHTTPLIB_SEND_FLAGS);
        if (would_block(n)) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    bool all = sent == pending_.size();
    pending_.clear();
    return all;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = peer_.ip;
    port = peer_.port;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    if (!local_) local_ = platform::socket_address(sock_, false);
    ip = local_->ip;
    port = local_->port;
}

}  // namespace certnook::http
