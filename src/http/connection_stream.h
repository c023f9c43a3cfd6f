#pragma once
// One accepted connection as cpp-httplib's Stream: buffered reads (the library's line reader
// asks for one byte at a time) and the library's read/write time-outs.
#include <httplib.h>

#include <chrono>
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
    // Waits up to `timeout_ms` for the next request's first byte: 1 ready, 0 quiet, -1 closed
    // or failed.
    int wait_readable(int timeout_ms) const;

  private:
    socket_t sock_;
    int read_timeout_ms_;
    int write_timeout_ms_;
    platform::SocketAddress peer_;
    char buf_[4096];
    size_t pos_ = 0;
    size_t end_ = 0;
};

}  // namespace certnook::http
