#include "http/task_pool.h"

#include <chrono>

namespace certnook::http {

GrowingPool::GrowingPool(size_t min_threads, size_t max_threads)
    : min_threads_(min_threads), max_threads_(max_threads < 1 ? 1 : max_threads) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < min_threads_; ++i) {
        ++live_;
        threads_.emplace_back([this] { work(); });
    }
}

GrowingPool::~GrowingPool() {
    shutdown();
}

void GrowingPool::enqueue(std::function<void()> fn) {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        jobs_.push_back(std::move(fn));
        if (idle_ < jobs_.size() && live_ < max_threads_) {
            ++live_;
            threads_.emplace_back([this] { work(); });
        }
        finished.swap(finished_);
    }
    cv_.notify_one();
    // Retired workers have left their loop; joining them outside the lock is quick.
    for (auto& t : finished) t.join();
}

void GrowingPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        threads.swap(threads_);
        for (auto& t : finished_) threads.push_back(std::move(t));
        finished_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void GrowingPool::work() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        // Extra workers leave after a quiet minute; the core stays.
        bool woke = cv_.wait_for(lock, 60s, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_ && jobs_.empty()) break;
        if (!woke) {
            if (live_ > min_threads_) break;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
    --live_;
    // A retiring worker hands its own thread object over to be joined by the next enqueue.
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == std::this_thread::get_id()) {
            finished_.push_back(std::move(*it));
            threads_.erase(it);
            break;
        }
    }
}

}  // namespace certnook::http
