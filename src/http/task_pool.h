#pragma once
// The server's connection workers: a pool that keeps a few threads and grows on demand up to a
// cap. A fixed pool would let a handful of refreshes (each waiting minutes on DNS) starve the
// list and cert routes; here a new connection finds an idle worker or gets a new one.
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace certnook::http {

class GrowingPool : public httplib::TaskQueue {
  public:
    GrowingPool(size_t min_threads, size_t max_threads);
    ~GrowingPool() override;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

  private:
    void work();

    const size_t min_threads_;
    const size_t max_threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> finished_;  // retired workers awaiting join
    size_t idle_ = 0;
    size_t live_ = 0;
    bool stopping_ = false;
};

}  // namespace certnook::http
