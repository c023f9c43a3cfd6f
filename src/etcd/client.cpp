/*
 * Sends requests to etcd as JSON POSTs and decodes the answers into typed results. The key, txn
 * and lease methods encode their request, hand it to Call and decode the body; Call holds mutex_
 * throughout, logs in when needed and repeats Send, with Rotate picking the next member. Send,
 * Authenticate and Rotate take no lock themselves and rely on the caller holding mutex_. Check
 * uses Send without Call's retries. Watch locks only to read or change the shared endpoint and
 * token, and streams over a separate HttpClient.
 */
#include "etcd/client.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "etcd/codec.h"
#include "etcd/request_checks.h"
#include "etcd/watch_lines.h"

namespace certnook::etcd {
namespace {

// Range answers of many entries are large; the store pages longer lists.
constexpr size_t kMaxAnswerBytes = 64u << 20;
constexpr auto kRoundPause = std::chrono::milliseconds(250);
// etcd's gRPC metadata through the gateway: refuse (or end a watch) where no leader is known.
constexpr const char* kNeedLeader = "Grpc-Metadata-hasleader: true";

// Failures that another member, or the same one a moment later, may not show. Other kinds are
// returned to the caller without trying further endpoints.
bool passing(ErrorKind kind) {
    return kind == ErrorKind::kTransport || kind == ErrorKind::kUnavailable;
}

}  // namespace

Client::Client(EtcdSettings settings) : settings_(std::move(settings)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Create(EtcdSettings settings) {
    // Rotate divides by the number of endpoints and Send indexes the list, so an empty one must
    // never get past here.
    if (settings.endpoints.empty()) return fail("etcd: no endpoint");
    std::unique_ptr<Client> client(new Client(std::move(settings)));
    // Works on a copy, since StreamSettings later starts from the same settings_.http with other
    // limits.
    net::HttpSettings http = client->settings_.http;
    http.request_timeout = client->settings_.request_timeout;
    http.connect_timeout = client->settings_.connect_timeout;
    http.response_header = client->settings_.request_timeout;
    http.max_response_bytes = kMaxAnswerBytes;
    http.user_agent = "certnook-etcd/1.0";
    http.accept_compressed = false;
    auto h = net::HttpClient::Create(std::move(http));
    if (!h) return std::unexpected(h.error());
    client->http_ = std::move(*h);
    return client;
}

// Waits while a Call is running, as that keeps the mutex through its retries and pauses.
std::string Client::endpoint() const {
    std::lock_guard lock(mutex_);
    return settings_.endpoints[current_];
}

void Client::Rotate() { current_ = (current_ + 1) % settings_.endpoints.size(); }

// Makes one try at the current endpoint, without retry or rotation. *unsent becomes true only when
// the transport reports that the member was not reached; an HTTP error answer leaves it false,
// because the request did arrive.
EtcdResult<std::string> Client::Send(const char* path, const std::string& body, bool with_token,
                                     bool* unsent, bool need_leader) {
    const std::string& ep = settings_.endpoints[current_];
    net::HttpRequest request{net::Method::kPost, ep + "/v3/" + path,
                             {"Content-Type: application/json", "Accept:"}, body, {}, nullptr};
    if (with_token && !token_.empty()) request.headers.push_back("Authorization: " + token_);
    if (need_leader) request.headers.push_back(kNeedLeader);
    *unsent = false;
    auto response = http_->Send(request);
    std::string what = strprintf("etcd %s at %s", path, ep.c_str());
    if (!response) {
        *unsent = response.error().unreached;
        return etcd_fail(ErrorKind::kTransport, what + ": " + response.error().detail);
    }
    if (response->status >= 200 && response->status < 300) return std::move(response->body);
    return std::unexpected(decode_error(response->status, response->body, what));
}

EtcdStatus Client::Authenticate() {
    // Dropping the old token first means that a failed login leaves none, and the next call logs
    // in again instead of sending a stale one.
    token_.clear();
    std::string body = encode_authenticate(settings_.username, settings_.password);
    EtcdError last;
    for (size_t n = 0; n < settings_.endpoints.size() + 2; ++n) {
        bool unsent = false;
        auto answer = Send("auth/authenticate", body, false, &unsent);
        if (answer) {
            auto token = decode_token(*answer);
            if (!token) return std::unexpected(token.error());
            token_ = std::move(*token);
            return {};
        }
        last = answer.error();
        // An answer such as refused credentials would not change at another member, so only
        // passing failures go round the endpoints.
        if (!passing(last.kind)) return std::unexpected(last);
        Rotate();
        // With three endpoints there are up to five tries, with a pause after the third.
        if ((n + 1) % settings_.endpoints.size() == 0) std::this_thread::sleep_for(kRoundPause);
    }
    return std::unexpected(last);
}

// Returns the first 2xx body, or the last error once the tries are used up. What may be repeated
// depends on the caller: kAlways goes on after any passing failure, kWhenUnsent only after one
// where no member was reached.
EtcdResult<std::string> Client::Call(const char* path, const std::string& body, Repeat repeat,
                                     bool* repeated) {
    std::lock_guard lock(mutex_);
    bool with_auth = !settings_.username.empty();
    if (with_auth && token_.empty()) {
        if (auto s = Authenticate(); !s) return std::unexpected(s.error());
    }
    bool authenticated_again = false;
    EtcdError last;
    // Every endpoint once, then two more; a pause after each round for an election to end.
    size_t attempts = settings_.endpoints.size() + 2;
    for (size_t n = 0; n < attempts;) {
        bool unsent = false;
        auto answer = Send(path, body, with_auth, &unsent);
        if (answer) return answer;
        last = answer.error();
        if (last.kind == ErrorKind::kUnauthenticated && with_auth && !authenticated_again) {
            // The token expired: etcd refused the request without applying it.
            authenticated_again = true;
            if (auto s = Authenticate(); !s) return std::unexpected(s.error());
            // n stays as it is, so a new login costs no attempt. A second refusal finds
            // authenticated_again set and is returned below as a failure that does not pass.
            continue;
        }
        if (!passing(last.kind)) return std::unexpected(last);
        Rotate();  // whatever comes next goes to another member
        // Comes after Rotate so that the next call starts at another member even though this write
        // is not sent again.
        if (repeat == Repeat::kWhenUnsent && !unsent) return std::unexpected(last);
        if (!unsent && repeated) *repeated = true;  // the next try may be a second one
        ++n;
        // With two endpoints there are four tries and one pause, after the second; the last try is
        // not followed by a wait.
        if (n % settings_.endpoints.size() == 0 && n < attempts)
            std::this_thread::sleep_for(kRoundPause);
    }
    return std::unexpected(last);
}

EtcdResult<RangeResponse> Client::Range(const RangeRequest& request) {
    auto answer = Call("kv/range", encode_range(request), Repeat::kAlways);
    if (!answer) return std::unexpected(answer.error());
    return decode_range(*answer);
}

EtcdResult<std::optional<KeyValue>> Client::Get(const std::string& key) {
    auto range = Range(RangeRequest{key, {}, 0, 0, false});
    if (!range) return std::unexpected(range.error());
    // A missing key is a successful empty result, so callers can tell it from a failed read.
    if (range->kvs.empty()) return std::optional<KeyValue>();
    return std::optional<KeyValue>(std::move(range->kvs.front()));
}

EtcdResult<int64_t> Client::Put(const PutRequest& request) {
    // A write that fails the size check is refused here, before any login or request.
    if (auto s = check_size(request_bytes(request)); !s) return std::unexpected(s.error());
    auto answer = Call("kv/put", encode_put(request), Repeat::kWhenUnsent);
    if (!answer) return std::unexpected(answer.error());
    return decode_put(*answer);
}

EtcdResult<int64_t> Client::Delete(const DeleteRequest& request) {
    auto answer = Call("kv/deleterange", encode_delete(request), Repeat::kWhenUnsent);
    if (!answer) return std::unexpected(answer.error());
    return decode_delete(*answer);
}

EtcdResult<TxnResponse> Client::Txn(const TxnRequest& request) {
    if (auto s = check_txn(request); !s) return std::unexpected(s.error());
    auto answer = Call("kv/txn", encode_txn(request), Repeat::kWhenUnsent);
    if (!answer) return std::unexpected(answer.error());
    return decode_txn(*answer);
}

EtcdResult<TxnResponse> Client::GuardedTxn(const TxnRequest& request) {
    if (auto s = check_txn(request); !s) return std::unexpected(s.error());
    // This check is what permits kAlways below: without a compared revision, a repeat could apply
    // the same txn twice.
    if (auto s = check_guarded(request); !s) return std::unexpected(s.error());
    bool repeated = false;
    auto answer = Call("kv/txn", encode_txn(request), Repeat::kAlways, &repeated);
    if (!answer) return std::unexpected(answer.error());
    auto txn = decode_txn(*answer);
    // If the first try was applied but its answer lost, the repeat finds the revision changed and
    // its compare fails. The flag tells the caller that such a failed compare may stem from its
    // own write.
    if (txn) txn->repeated = repeated;
    return txn;
}

EtcdResult<Lease> Client::GrantLease(int64_t ttl_seconds) {
    auto answer = Call("lease/grant", encode_lease_grant(ttl_seconds), Repeat::kAlways);
    if (!answer) return std::unexpected(answer.error());
    return decode_lease_grant(*answer);
}

EtcdResult<std::optional<int64_t>> Client::KeepAlive(int64_t lease_id) {
    auto answer = Call("lease/keepalive", encode_lease_id(lease_id), Repeat::kAlways);
    if (!answer) return std::unexpected(answer.error());
    return decode_keepalive(*answer);
}

EtcdStatus Client::RevokeLease(int64_t lease_id) {
    auto answer = Call("lease/revoke", encode_lease_id(lease_id), Repeat::kAlways);
    // Also covers a repeat whose first try had removed the lease already.
    if (!answer && answer.error().kind != ErrorKind::kNotFound)
        return std::unexpected(answer.error());
    return {};
}

// Goes round Call because Call would move on to another member and let that one's answer hide the
// failure being looked for.
EtcdStatus Client::Check(const std::string& key) {
    std::lock_guard lock(mutex_);
    const bool with_auth = !settings_.username.empty();
    const std::string body = encode_range(RangeRequest{key, {}, 1, 0, true});
    EtcdError last;
    // The second pass serves only an expired token; other failures leave the loop at once.
    for (int n = 0; n < 2; ++n) {
        if (with_auth && token_.empty()) {
            if (auto s = Authenticate(); !s) return std::unexpected(s.error());
        }
        bool unsent = false;
        auto answer = Send("kv/range", body, with_auth, &unsent, true);
        if (answer) return {};
        last = answer.error();
        if (last.kind != ErrorKind::kUnauthenticated || !with_auth) break;
        token_.clear();  // expired: once more with a new one
    }
    Rotate();
    return std::unexpected(last);
}

// Reads settings_ without the mutex, which works because nothing changes it after construction.
net::HttpSettings Client::StreamSettings() const {
    net::HttpSettings http = settings_.http;
    http.request_timeout = std::chrono::seconds(0);  // a watch runs until stopped
    http.connect_timeout = settings_.connect_timeout;
    http.response_header = settings_.request_timeout;
    http.keepalive = std::chrono::seconds(10);  // a member gone silent ends the stream
    http.user_agent = "certnook-etcd/1.0";
    http.accept_compressed = false;
    return http;
}

// Runs one stream and sorts out why it ended. The callbacks record the cause in failure, end or
// token_expired, and the code after Send turns it into a result. The loop comes round again only
// once, after an expired token.
EtcdResult<WatchEnd> Client::Watch(const WatchRequest& request,
                                   const std::function<bool(const WatchMessage&)>& on_message,
                                   const std::atomic<bool>* stop) {
    auto stream = net::HttpClient::Create(StreamSettings());
    if (!stream) return etcd_fail(ErrorKind::kTransport, stream.error().message);
    const std::string body = encode_watch(request);
    bool authenticated_again = false;
    for (;;) {
        std::string ep, token;
        {
            // Copies the endpoint and token and lets go of the mutex before streaming; holding it
            // would block the other calls for as long as the watch lasts.
            std::lock_guard lock(mutex_);
            if (!settings_.username.empty() && token_.empty()) {
                if (auto s = Authenticate(); !s) return std::unexpected(s.error());
            }
            ep = settings_.endpoints[current_];
            token = token_;
        }
        std::string what = "etcd watch at " + ep;
        // Fresh for each try, so that no rest of a broken-off stream is joined to the new one.
        WatchLines lines;
        std::optional<EtcdError> failure;
        std::optional<WatchEnd> end;
        bool token_expired = false;
        // Returns false to end the stream, and has set failure, end or token_expired each time it
        // does.
        auto on_line = [&](std::string_view line) -> bool {
            auto message = decode_watch_line(line);
            if (!message) {
                failure = message.error();
                failure->message = what + ": " + failure->message;
                return false;
            }
            if (message->canceled) {
                // Tested before the reason text, since a compacted start revision needs a new list
                // and not just another watch.
                if (message->compact_revision > 0) {
                    end = WatchEnd{WatchEnd::Why::kCompacted, message->compact_revision, {}};
                } else if (message->cancel_reason.find("invalid auth token") !=
                           std::string::npos) {
                    token_expired = true;
                } else {
                    end = WatchEnd{WatchEnd::Why::kCanceled, 0, message->cancel_reason};
                }
                return false;  // the stream stays open after a cancel: close it
            }
            if (!on_message(*message)) {
                end = WatchEnd{WatchEnd::Why::kStopped, 0, {}};
                return false;
            }
            return true;
        };
        net::HttpRequest http_request{net::Method::kPost, ep + "/v3/watch",
                                      {"Content-Type: application/json", "Accept:"}, body,
                                      [&](std::string_view piece) {
                                          auto s = lines.Feed(piece, on_line);
                                          if (!s) failure = s.error();
                                          // Reading goes on only if the piece was accepted and
                                          // on_line did not ask to stop.
                                          return s && *s;
                                      },
                                      stop};
        if (!token.empty()) http_request.headers.push_back("Authorization: " + token);
        http_request.headers.push_back(kNeedLeader);
        auto response = (*stream)->Send(http_request);
        // What the callbacks recorded is looked at before the response, because it names the cause
        // of a stream they ended themselves.
        if (failure) {
            std::lock_guard lock(mutex_);
            Rotate();
            return std::unexpected(*failure);
        }
        // The member did nothing wrong in these cases, so the endpoint stays the same.
        if (end) return *end;
        if (token_expired && !authenticated_again && !settings_.username.empty()) {
            authenticated_again = true;
            // This lock ends with the block, before the next pass locks again; std::mutex cannot
            // be locked twice by one thread.
            std::lock_guard lock(mutex_);
            if (token_ == token) token_.clear();  // another call may have renewed it already
            continue;
        }
        if (token_expired)
            return etcd_fail(ErrorKind::kUnauthenticated, what + ": invalid auth token", 16);
        // Returns ahead of Rotate, so a requested stop does not change the endpoint.
        if (!response && response.error().stopped) return WatchEnd{WatchEnd::Why::kStopped, 0, {}};
        std::lock_guard lock(mutex_);
        Rotate();
        if (!response)
            return etcd_fail(ErrorKind::kTransport, what + ": " + response.error().detail);
        if (response->status < 200 || response->status >= 300)
            return std::unexpected(decode_error(response->status, response->body, what));
        // Even a 2xx stream that ends without a cancel is an error, so the caller does not take it
        // for a finished watch.
        return etcd_fail(ErrorKind::kTransport, what + ": the stream ended");
    }
}

}  // namespace certnook::etcd
