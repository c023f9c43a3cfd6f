#pragma once
// cpp-httplib's server with our own connection loop. The library fills in the client's address
// only after parsing the request line, so a line it refuses was logged with none; here the
// address is known from the moment the connection is taken, for every line it produces.
// The loop also keeps one read buffer per connection (pipelined bytes survive between
// requests) and waits for the next keep-alive request in poll(2) instead of a 10 ms spin.
#include <httplib.h>

#include <string>

namespace certnook::http {

class ConnectionServer : public httplib::Server {
  public:
    // The client address of the connection the calling worker thread is serving; "" outside one.
    static const std::string& connection_address();
    // Ends the calling worker's connection once the current answer is sent: after a request
    // the parser refused, the rest of the bytes cannot be trusted to start a request.
    static void close_after_answer();

  private:
    bool process_and_close_socket(socket_t sock) override;
};

}  // namespace certnook::http
