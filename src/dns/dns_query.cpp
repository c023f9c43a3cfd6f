/*
 * Runs one DNS question or address look-up to its end on the calling thread, over a c-ares channel
 * opened for that call. dns_query and lookup_address start the request with a pending struct on
 * their own stack, and run_until_done then serves the channel's sockets until a callback sets
 * `done` or the time is up. The callback writes status and result into that struct, and the caller
 * turns them into a message, an address or an error text. No request may outlive run_until_done,
 * because the callback would write to a dead stack frame.
 */
#include "dns/dns_query.h"

#include <ares.h>

#include <mutex>

#include "base/strings.h"
#include "platform/net_address.h"
#include "platform/socket_startup.h"
#include "platform/socket_wait.h"

namespace certnook::dns {
namespace {

void ares_init_once() {
    static std::once_flag once;
    // call_once holds back other threads until the first has finished, so no channel is opened on
    // a half-prepared library.
    std::call_once(once, [] {
        platform::start_sockets();  // c-ares leaves WSAStartup to the program
        ares_library_init(ARES_LIB_INIT_ALL);
    });
}

struct Pending {
    bool done = false;
    int status = ARES_SUCCESS;
    std::string wire;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* p = static_cast<Pending*>(arg);
    p->done = true;
    p->status = status;
    if (status == ARES_SUCCESS && abuf && alen > 0) {
        // The buffer belongs to c-ares and is valid only during the callback, so the bytes are
        // copied.
        p->wire.assign(reinterpret_cast<const char*>(abuf), static_cast<size_t>(alen));
    }
}

struct Channel {
    ares_channel ch = nullptr;
    ~Channel() {
        // The null check covers a channel that was never opened.
        if (ch) ares_destroy(ch);
    }
};

bool is_ipv4(const std::string& text) {
    auto parts = split(text, '.');
    if (parts.size() != 4) return false;
    for (const auto& p : parts) {
        long long v;
        // Limits a part to three characters and 0 to 255, so 256 fails. The sign checks refuse
        // parts such as "+1" and "-0", whose values would be in range.
        if (p.empty() || p.size() > 3 || !parse_int64(p, v) || v < 0 || v > 255 || p[0] == '+' ||
            p[0] == '-') {
            return false;
        }
    }
    return true;
}

// Drives the channel until `done` is set by a callback or `timeout_ms` passes.
void run_until_done(ares_channel ch, const bool& done, int& status, long long timeout_ms) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The callback may already have run inside ares_send or ares_getaddrinfo; then there is
    // nothing to wait for.
    while (!done) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ares_cancel(ch);  // runs on_answer with ARES_ECANCELLED
            // Written after ares_cancel, since the callback has just set `status` to
            // ARES_ECANCELLED and callers look for ARES_ETIMEOUT to say "timed out".
            status = ARES_ETIMEOUT;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        timeval max_tv{static_cast<decltype(timeval::tv_sec)>(left / 1000),
                       static_cast<decltype(timeval::tv_usec)>(left % 1000 * 1000)};
        timeval tv{};
        ares_timeout(ch, &max_tv, &tv);
        int wait_ms = static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);

        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        std::vector<platform::SocketWait> waits;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            // One bit mask describes all slots; socks[i] holds a socket only when one of the two
            // bits for slot i is set.
            bool r = ARES_GETSOCK_READABLE(bits, i), w = ARES_GETSOCK_WRITABLE(bits, i);
            if (r || w) waits.push_back(platform::SocketWait{socks[i], r, w});
        }
        int ready = platform::wait_sockets(waits, wait_ms);
        if (ready <= 0) {
            // With no socket named, c-ares just deals with its own expired queries. A failed wait
            // comes here too, and the deadline still ends the loop.
            ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
            continue;
        }
        for (const auto& s : waits) {
            if (!s.readable && !s.writable) continue;
            ares_process_fd(ch, s.readable ? s.fd : ARES_SOCKET_BAD,
                            s.writable ? s.fd : ARES_SOCKET_BAD);
        }
    }
}

}  // namespace

std::string ServerAddress::text() const {
    // Without the brackets the port would read as one more group of an IPv6 address.
    if (ip.find(':') != std::string::npos) return strprintf("[%s]:%d", ip.c_str(), port);
    return strprintf("%s:%d", ip.c_str(), port);
}

bool is_ip_literal(const std::string& text) {
    if (is_ipv4(text)) return true;
    unsigned char buf[16];
    // Returns 1 for a valid IPv6 address; the bytes written to buf are not used.
    return text.find(':') != std::string::npos && ares_inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

Result<DnsMessage> dns_query(const std::vector<ServerAddress>& servers, const std::string& name,
                             uint16_t type, const QueryOptions& options) {
    ares_init_once();
    // A zero or negative timeout becomes 1 ms.
    auto timeout_ms = std::max<long long>(options.timeout.count(), 1);
    Channel channel;
    ares_options opts{};
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    // NOCHECKRESP hands SERVFAIL/REFUSED answers to us instead of trying elsewhere silently.
    opts.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOSEARCH | (options.tcp ? ARES_FLAG_USEVC : 0);
    // c-ares takes an int, so the value is capped at 2^30 ms before the cast; run_until_done gets
    // the uncapped limit.
    opts.timeout = static_cast<int>(std::min<long long>(timeout_ms, 1 << 30));
    opts.tries = 1;
    int rc = ares_init_options(&channel.ch, &opts, mask);
    if (rc != ARES_SUCCESS) {
        return fail(strprintf("DNS resolver set-up failed: %s", ares_strerror(rc)));
    }
    // With an empty list the channel keeps the system's resolvers, which ares_init_options has
    // loaded.
    if (!servers.empty()) {
        std::vector<std::string> texts;
        for (const auto& s : servers) texts.push_back(s.text());
        std::string csv = join(texts, ",");
        rc = ares_set_servers_ports_csv(channel.ch, csv.c_str());
        if (rc != ARES_SUCCESS) {
            return fail(strprintf("bad DNS server list %s: %s", csv.c_str(), ares_strerror(rc)));
        }
    }

    unsigned char* query = nullptr;
    int query_len = 0;
    unsigned short id = 0;  // c-ares sets its own id on send
    // The final 0 adds no EDNS record, so UDP answers keep to the classic 512 bytes; c-ares
    // repeats a truncated one over TCP, as ARES_FLAG_IGNTC is not set.
    rc = ares_create_query(name.c_str(), 1 /* IN */, type, id, options.recursion ? 1 : 0, &query,
                           &query_len, 0);
    if (rc != ARES_SUCCESS) {
        return fail(strprintf("cannot ask for %s: %s", name.c_str(), ares_strerror(rc)));
    }
    Pending pending;
    ares_send(channel.ch, query, query_len, on_answer, &pending);
    // ares_send has made its own copy of the query, so the buffer can be freed before the answer
    // arrives.
    ares_free_string(query);

    run_until_done(channel.ch, pending.done, pending.status, timeout_ms);
    // The status speaks of the exchange, not of the response code: an NXDOMAIN answer comes as
    // ARES_SUCCESS and is told by rcode in the parsed message.
    if (pending.status != ARES_SUCCESS) {
        const char* why =
            pending.status == ARES_ETIMEOUT ? "timed out" : ares_strerror(pending.status);
        return fail(strprintf("DNS query %s %s: %s", name.c_str(),
                              type == kTypeTXT ? "TXT" : strprintf("type %u", type).c_str(), why));
    }
    return parse_dns_message(pending.wire);
}

}  // namespace certnook::dns

namespace certnook::dns {
namespace {

struct PendingAddress {
    bool done = false;
    int status = ARES_SUCCESS;
    std::string ip;
};

void on_address(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
    auto* p = static_cast<PendingAddress*>(arg);
    p->done = true;
    p->status = status;
    if (status == ARES_SUCCESS && res) {
        // Stops at the first entry that yields an address text.
        for (auto* node = res->nodes; node && p->ip.empty(); node = node->ai_next) {
            p->ip = platform::sockaddr_ip_text(node->ai_addr);
        }
    }
    // The callback owns the address list and has to free it, whatever the status.
    if (res) ares_freeaddrinfo(res);
}

}  // namespace

Result<std::string> lookup_address(const std::string& host, const QueryOptions& options) {
    ares_init_once();
    long long timeout_ms = std::max<long long>(options.timeout.count(), 1);
    Channel channel;
    ares_options opts{};
    // Unlike dns_query, this leaves out NOCHECKRESP and NOSEARCH: c-ares may pass over a server
    // that answers SERVFAIL, and the system's search domains apply.
    opts.flags = options.tcp ? ARES_FLAG_USEVC : 0;
    opts.timeout = static_cast<int>(std::min<long long>(timeout_ms, 1 << 30));
    opts.tries = 1;
    int rc =
        ares_init_options(&channel.ch, &opts, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) {
        return fail(strprintf("DNS resolver set-up failed: %s", ares_strerror(rc)));
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = 0;  // AF_UNSPEC: IPv4 or IPv6, whichever the name has
    PendingAddress pending;
    ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &hints, on_address, &pending);
    run_until_done(channel.ch, pending.done, pending.status, timeout_ms);
    // A look-up can succeed without a usable address; that is a failure here, worded "no address".
    if (pending.status != ARES_SUCCESS || pending.ip.empty()) {
        const char* why = pending.status == ARES_ETIMEOUT  ? "timed out"
                          : pending.status == ARES_SUCCESS ? "no address"
                                                           : ares_strerror(pending.status);
        return fail(strprintf("cannot find the address of %s: %s", host.c_str(), why));
    }
    return pending.ip;
}

}  // namespace certnook::dns
