#include "etcd/prefix_follower.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "etcd/codec.h"
#include "log/log.h"

namespace certnook::etcd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::milliseconds(2000);
// The list is one key of one prefix: a member that takes longer is better left for the next.
// It also bounds how long Stop() waits for a list in flight.
constexpr auto kRequestTimeout = std::chrono::seconds(2);

}  // namespace

Result<std::unique_ptr<PrefixFollower>> PrefixFollower::Start(EtcdSettings settings,
                                                              std::string prefix,
                                                              FollowerCallbacks callbacks) {
    if (prefix.empty()) return fail("etcd: no prefix to follow");
    settings.request_timeout = std::min(settings.request_timeout, kRequestTimeout);
    settings.connect_timeout = std::min(settings.connect_timeout, kRequestTimeout);
    auto client = Client::Create(std::move(settings));
    if (!client) return std::unexpected(client.error());
    std::unique_ptr<PrefixFollower> follower(
        new PrefixFollower(std::move(*client), std::move(prefix), std::move(callbacks)));
    follower->thread_ = std::thread([f = follower.get()] { f->Run(); });
    return follower;
}

PrefixFollower::PrefixFollower(std::unique_ptr<Client> client, std::string prefix,
                               FollowerCallbacks callbacks)
    : client_(std::move(client)), prefix_(std::move(prefix)), callbacks_(std::move(callbacks)) {}

PrefixFollower::~PrefixFollower() { Stop(); }

void PrefixFollower::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool PrefixFollower::Pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, pause, [&] { return stop_.load(); });
}

void PrefixFollower::Run() {
    int failed_rounds = 0;
    while (!stop_) {
        if (Round()) {
            failed_rounds = 0;
            continue;
        }
        if (stop_) break;
        // 100 ms, 200 ms, ... up to 2 s: never a busy loop, whatever ends the rounds.
        auto pause = std::min<std::chrono::milliseconds>(kFirstPause * (1 << std::min(failed_rounds, 5)),
                                                         kLongestPause);
        ++failed_rounds;
        if (!Pause(pause)) break;
    }
    healthy_ = false;
}

bool PrefixFollower::Round() {
    const std::string end = prefix_end(prefix_);
    // Only the revision matters: the caller takes everything as changed anyway.
    auto listed = client_->Range(RangeRequest{prefix_, end, 1, 0, true});
    if (!listed) {
        if (last_problem_.empty())
            log::linef("etcd: cannot follow %s: %s; trying again", prefix_.c_str(),
                       listed.error().message.c_str());
        last_problem_ = listed.error().message;
        return false;
    }
    if (stop_) return false;
    if (callbacks_.on_resync) callbacks_.on_resync();

    std::optional<Clock::time_point> up_since;
    auto watched = client_->Watch(
        WatchRequest{prefix_, end, listed->revision + 1, false},
        [&](const WatchMessage& message) {
            if (message.created && !up_since) {
                up_since = Clock::now();
                healthy_ = true;
                if (!last_problem_.empty())
                    log::linef("etcd: following %s again", prefix_.c_str());
                last_problem_.clear();
            }
            for (const WatchEvent& event : message.events) {
                if (stop_) return false;
                if (callbacks_.on_change) callbacks_.on_change(event.kv.key);
            }
            return !stop_.load();
        },
        &stop_);
    healthy_ = false;
    if (stop_) return false;

    std::string problem;
    if (!watched) {
        problem = watched.error().message;
    } else if (watched->why == WatchEnd::Why::kCanceled) {
        problem = "etcd canceled the watch: " + watched->reason;
    }  // a compacted start revision is no problem: the next list catches up
    if (!problem.empty()) {
        if (last_problem_.empty())
            log::linef("etcd: following %s broke off: %s; trying again", prefix_.c_str(),
                       problem.c_str());
        last_problem_ = problem;
    }
    // A watch that ran a while may be followed at once (a member lost: the next endpoint);
    // one that ended soon after it began waits, lest a recurring cancel become a loop.
    return up_since && Clock::now() - *up_since >= kLongestPause;
}

}  // namespace certnook::etcd
