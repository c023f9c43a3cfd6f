#include "http/connection_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/socket_wait.h"

namespace certnook::http {
namespace {

int to_ms(std::chrono::microseconds t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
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

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (!has_buffered()) {
        if (!is_readable()) return -1;
        // Large reads go straight to the caller; small ones refill the buffer.
        if (size >= sizeof buf_) return httplib::detail::read_socket(sock_, ptr, size, CPPHTTPLIB_RECV_FLAGS);
        ssize_t n = httplib::detail::read_socket(sock_, buf_, sizeof buf_, CPPHTTPLIB_RECV_FLAGS);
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
    if (!is_writable()) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, CPPHTTPLIB_SEND_FLAGS);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = peer_.ip;
    port = peer_.port;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    auto own = platform::socket_address(sock_, false);
    ip = std::move(own.ip);
    port = own.port;
}

}  // namespace certnook::http
