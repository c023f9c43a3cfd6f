#pragma once
// The watch stream's framing: newline-separated JSON objects, arriving in pieces of any size.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "etcd/error.h"

namespace certnook::etcd {

// A watch message holds a txn's events at most (1.5 MiB of data, in base64 and JSON).
inline constexpr size_t kMaxWatchLine = 8u << 20;

class WatchLines {
  public:
    // Hands each complete line (without its "\n"; blank lines skipped) to `on_line` until it
    // returns false. true while the stream should go on; an error when a line grows past
    // kMaxWatchLine.
    EtcdResult<bool> Feed(std::string_view piece,
                          const std::function<bool(std::string_view)>& on_line);

    size_t pending() const { return pending_.size(); }

  private:
    std::string pending_;
};

}  // namespace certnook::etcd
