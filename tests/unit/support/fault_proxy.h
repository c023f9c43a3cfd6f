/*
 * Sits between a client and a server on loopback and decides the fate of each request by a
 * callback. One thread accepts connections and starts a detached thread for each, which reads a
 * whole request, asks the rule, and then relays bytes until one side ends. The rule, the set of
 * open sockets and the count of running connections are shared under one mutex. Sockets are closed
 * only by the thread that serves them; other threads just shut them down to wake it. Destruction
 * waits for the count to reach zero, since those threads use the object.
 */
#pragma once
// A loopback HTTP/1.1 proxy for fault tests: one request per connection (it asks the upstream
// to close after answering, so a client's next request comes on a new connection and is seen
// here too), each request handed to the test's rule, which lets it through, answers it with
// an error in etcd's form without sending it on, or sends it on and swallows the answer (a
// write applied whose answer was lost). Cut() ends every connection open now (a watch too);
// Refuse(true) closes new connections at once. Linux only.
#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace certnook::testing_support {

class FaultProxy {
  public:
    enum class Action { kForward, kFail, kLoseAnswer };
    // The request's first line and headers ("POST /v3/kv/range HTTP/1.1\r\n...") and body.
    using Rule = std::function<Action(const std::string& head, const std::string& body)>;

    FaultProxy(int upstream_port, Rule rule = {})
        : upstream_port_(upstream_port), rule_(std::move(rule)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        // Binding to port 0 lets the kernel pick a free one, which getsockname reads back. If a
        // call fails, port_ stays 0 and no acceptor runs, hence the joinable() check in the
        // destructor.
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listen_fd_, 64) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;
    // The order matters: done_ is set before the shutdown wakes accept(), so the acceptor returns
    // instead of retrying. Once it is joined no connection can be added, so Cut() reaches those
    // that remain and active_ can only fall.
    ~FaultProxy() {
        done_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        Cut();
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return active_ == 0; });
        close(listen_fd_);
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Applies to requests not yet judged; a connection past its rule call keeps the action it was
    // given.
    void SetRule(Rule rule) {
        std::lock_guard lock(mutex_);
        rule_ = std::move(rule);
    }
    void Refuse(bool refuse) { refuse_ = refuse; }
    // Ends every connection open now, both ways.
    void Cut() {
        std::lock_guard lock(mutex_);
        // Shutdown makes a blocked recv return, and the serving thread then closes the socket
        // itself. Closing here could free the number for reuse while that thread still holds it.
        for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }

    void Accept() {
        while (!done_) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                if (done_) return;
                continue;
            }
            if (refuse_) {
                close(fd);
                continue;
            }
            // Counted before its thread starts, so the destructor cannot miss a connection that
            // was accepted but has not run yet.
            std::lock_guard lock(mutex_);
            open_.insert(fd);
            ++active_;
            std::thread([this, fd] {
                Serve(fd);
                std::lock_guard done(mutex_);
                // Notifying under the lock keeps ended_ alive during the call: the destructor
                // needs the same lock to leave its wait.
                if (--active_ == 0) ended_.notify_all();
            }).detach();
        }
    }

    void Track(int fd, bool open) {
        std::lock_guard lock(mutex_);
        if (open)
            open_.insert(fd);
        else
            open_.erase(fd);
    }

    static bool send_all(int fd, const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would
            // end the test binary. A send may also take only part of the data, hence the loop.
            ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    void Serve(int client) {
        std::string in;
        char buf[65536];
        size_t head_end = std::string::npos;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0) return Finish(client, -1);
            in.append(buf, static_cast<size_t>(n));
        }
        // The head without the headers this proxy replaces.
        std::string head, request_line;
        size_t length = 0;
        bool expects_continue = false;
        size_t pos = 0;
        // Keeps the last header's line end, so each find below succeeds. For "GET /
        // HTTP/1.1\r\nHost: a\r\n\r\n", head_end is 23 and raw_head has 25 bytes, giving two lines
        // that end at 14 and 23.
        const std::string raw_head = in.substr(0, head_end + 2);
        while (pos < raw_head.size()) {
            size_t eol = raw_head.find("\r\n", pos);
            std::string line = raw_head.substr(pos, eol - pos);
            pos = eol + 2;
            std::string low = lower(line);
            if (request_line.empty()) {
                request_line = line;
            } else if (low.starts_with("content-length:")) {
                // 15 is the length of "content-length:", and stoul skips the space after it. The
                // line is still forwarded.
                length = std::stoul(line.substr(15));
            } else if (low.starts_with("expect:")) {
                expects_continue = low.find("100-continue") != std::string::npos;
                continue;
            } else if (low.starts_with("connection:")) {
                continue;
            }
            head += line + "\r\n";
        }
        // A client that sent Expect may hold its body back until this reply, and the loop below
        // would wait for it. The header is dropped so the upstream does not answer it a second
        // time.
        if (expects_continue && !send_all(client, "HTTP/1.1 100 Continue\r\n\r\n"))
            return Finish(client, -1);
        std::string body = in.substr(head_end + 4);
        while (body.size() < length) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0) return Finish(client, -1);
            body.append(buf, static_cast<size_t>(n));
        }
        Action action = Action::kForward;
        {
            std::lock_guard lock(mutex_);
            // Runs under the mutex, so rule calls never overlap, but a rule that calls SetRule()
            // or Cut() would deadlock. With no rule set, the request is forwarded.
            if (rule_) action = rule_(head, body);
        }
        if (action == Action::kFail) {
            const std::string error =
                R"({"error":"etcdserver: no leader","message":"etcdserver: no leader","code":14})";
            send_all(client, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(error.size()) +
                                 "\r\nConnection: close\r\n\r\n" + error);
            return Finish(client, -1);
        }
        int upstream = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(upstream_port_);
        if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return Finish(client, upstream);
        Track(upstream, true);
        // The blank line missing from head is added here, after the replaced Connection header.
        // The upstream's close after its answer is what ends the relay loop.
        if (!send_all(upstream, head + "Connection: close\r\n\r\n" + body))
            return Finish(client, upstream);
        // Both ways until either side ends (a watch runs until cut).
        pollfd fds[2] = {{upstream, POLLIN, 0}, {client, POLLIN, 0}};
        for (;;) {
            // The 200 ms timeout lets an idle connection notice done_ even if Cut() ran before its
            // upstream socket was tracked.
            if (poll(fds, 2, 200) < 0 || done_) break;
            if (fds[0].revents) {
                ssize_t n = recv(upstream, buf, sizeof buf, 0);
                if (n <= 0) break;
                // For kLoseAnswer the bytes are read and dropped until the upstream closes, so the
                // client sees its connection end with no answer.
                if (action == Action::kForward &&
                    !send_all(client, std::string(buf, static_cast<size_t>(n))))
                    break;
            }
            if (fds[1].revents) {
                // Anything more the client sends is discarded; reading serves to notice that it
                // has gone, which also ends the upstream side of a watch.
                ssize_t n = recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
            }
        }
        Finish(client, upstream);
    }

    void Finish(int client, int upstream) {
        // Untracked before closing, so Cut() can never shut down a number the kernel has already
        // given to another socket. For an upstream that never connected, the erase does nothing.
        Track(client, false);
        close(client);
        if (upstream >= 0) {
            Track(upstream, false);
            close(upstream);
        }
    }

    int upstream_port_;
    Rule rule_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<bool> refuse_{false};
    // Guards rule_, open_ and active_; the two flags above are atomic because they are read
    // without it.
    std::mutex mutex_;
    std::set<int> open_;
    int active_ = 0;  // connections being served
    std::condition_variable ended_;
    std::thread acceptor_;
};

}  // namespace certnook::testing_support
#endif
