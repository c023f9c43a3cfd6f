#pragma once
// One accepted connection as cpp-httplib's Stream: buffered reads (the library's line reader
// asks for one byte at a time), writes gathered until flush() or the next read, and the
// library's read/write time-outs.
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/net_address.h"

namespace certnook::http {

class ConnectionStream : public httplib::Stream {
  public:
    ConnectionStream(socket_t sock, std::chrono::microseconds read_timeout,
                     std::chrono::microseconds write_timeout);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return sock_; }

    const std::string& peer_ip() const { return peer_.ip; }
    // Bytes already read from the socket and not yet handed out.
    bool has_buffered() const { return pos_ < end_; }
    // Sends what write() gathered; false when the peer does not take it within the write
    // time-out (what was not sent is dropped: the connection is done for).
    bool flush();
    // Waits up to `timeout_ms` for the next request's first byte: 1 ready, 0 quiet, -1 closed
    // or failed.
    int wait_readable(int timeout_ms) const;

  private:
    ssize_t receive(char* dst, size_t size);

    socket_t sock_;
    int read_timeout_ms_;
    int write_timeout_ms_;
    platform::SocketAddress peer_;
    // Asked for every request; looked up once, when first asked.
    mutable std::optional<platform::SocketAddress> local_;
    char buf_[4096];
    size_t pos_ = 0;
    size_t end_ = 0;
    std::string pending_;
};

}  // namespace certnook::http
