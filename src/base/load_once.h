#pragma once
// A value made on first use and kept for the rest of the process, such as a table of functions
// from a library opened at run time. A failed attempt is not kept: the next call tries again.
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.h"

namespace certnook {

template <class T>
class LoadOnce {
  public:
    explicit LoadOnce(std::function<Result<T>()> load) : load_(std::move(load)) {}

    // Callers on other threads wait for the first attempt and share its value.
    Result<const T*> get() {
        std::lock_guard lock(mutex_);
        if (value_) return &*value_;
        auto made = load_();
        if (!made) return std::unexpected(made.error());
        value_.emplace(std::move(*made));
        return &*value_;
    }

  private:
    std::function<Result<T>()> load_;
    std::mutex mutex_;
    std::optional<T> value_;
};

}  // namespace certnook
