#include "etcd/prefix_follower.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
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
// A watch this long without a message has its member asked whether it still leads or follows.
constexpr auto kQuietLimit = std::chrono::seconds(3);

int64_t ticks_now() { return Clock::now().time_since_epoch().count(); }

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
        end_watch_ = true;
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
    auto trouble = [&](const std::string& what, const std::string& problem) {
        if (last_problem_.empty())
            log::linef("etcd: %s %s: %s; trying again", what.c_str(), prefix_.c_str(),
                       problem.c_str());
        last_problem_ = problem;
    };
    // Only the revision matters: the caller takes everything as changed anyway.
    auto listed = client_->Range(RangeRequest{prefix_, end, 1, 0, true});
    if (!listed) {
        trouble("cannot follow", listed.error().message);
        return false;
    }
    if (stop_) return false;
    if (callbacks_.on_resync) {
        // Not caught up: no watch from this list's revision, or the gap stays unseen.
        if (auto caught_up = callbacks_.on_resync(); !caught_up) {
            trouble("cannot load", caught_up.error().message);
            return false;
        }
    }

    std::optional<Clock::time_point> up_since;
    std::atomic<int64_t> last_heard{ticks_now()};
    std::mutex over_mutex;
    std::condition_variable over_wake;
    bool over = false;
    {
        std::lock_guard lock(mutex_);
        if (stop_) return false;
        end_watch_ = false;
    }
    std::thread quiet([&] { WatchQuiet(last_heard, over, over_mutex, over_wake); });
    auto watched = client_->Watch(
        WatchRequest{prefix_, end, listed->revision + 1, false},
        [&](const WatchMessage& message) {
            last_heard = ticks_now();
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
        &end_watch_);
    healthy_ = false;
    {
        std::lock_guard lock(over_mutex);
        over = true;
    }
    over_wake.notify_all();
    quiet.join();
    if (stop_) return false;

    std::string problem;
    if (!watched) {
        problem = watched.error().message;
    } else if (watched->why == WatchEnd::Why::kCanceled) {
        problem = "etcd canceled the watch: " + watched->reason;
    } else if (watched->why == WatchEnd::Why::kStopped) {
        problem = quiet_problem_;
    }  // a compacted start revision is no problem: the next list catches up
    if (!problem.empty()) trouble("following broke off for", problem);
    // A watch that ran a while may be followed at once (a member lost: the next endpoint);
    // one that ended soon after it began waits, lest a recurring cancel become a loop.
    return up_since && Clock::now() - *up_since >= kLongestPause;
}

void PrefixFollower::WatchQuiet(std::atomic<int64_t>& last_heard, const bool& over,
                                std::mutex& over_mutex, std::condition_variable& over_wake) {
    quiet_problem_.clear();
    const auto limit = std::chrono::duration_cast<Clock::duration>(kQuietLimit).count();
    std::unique_lock lock(over_mutex);
    for (;;) {
        auto quiet_for = ticks_now() - last_heard.load();
        auto left = Clock::duration(std::max<int64_t>(limit - quiet_for, 0));
        if (over_wake.wait_for(lock, left, [&] { return over; })) return;
        if (ticks_now() - last_heard.load() < limit) continue;
        lock.unlock();
        // A read at the watch's member only, refused at once there without a leader; a
        // member that is gone does not answer within the request time-out.
        auto checked = client_->Check(prefix_);
        lock.lock();
        if (over) return;
        if (!checked) {
            quiet_problem_ = "the watch was quiet and " + checked.error().message;
            end_watch_ = true;
            return;
        }
        last_heard = ticks_now();
    }
}

}  // namespace certnook::etcd
