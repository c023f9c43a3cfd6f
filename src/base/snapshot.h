#pragma once
// A value that one thread may replace while others read it: each reader takes the whole
// current value as a shared_ptr and keeps it for as long as its work lasts, so a replacement
// never changes anything under a request or an issuance already running.
#include <memory>
#include <mutex>
#include <utility>

namespace certnook {

template <class T>
class Snapshot {
  public:
    explicit Snapshot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
    explicit Snapshot(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mu_);
        return value_;
    }

    // The old value lives on in the readers that hold it; the last of them frees it, and if
    // there is none it is freed here, after the lock.
    void store(std::shared_ptr<const T> next) {
        {
            std::lock_guard lock(mu_);
            value_.swap(next);
        }
    }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<const T> value_;
};

}  // namespace certnook
