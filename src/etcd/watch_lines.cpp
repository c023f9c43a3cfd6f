/*
 * Cuts a byte stream into lines and hands them to a callback: a line split over several pieces
 * collects in `pending_` between calls, while one that lies whole inside a piece is passed on
 * without a copy.
 */
#include "etcd/watch_lines.h"

#include "base/strings.h"

namespace certnook::etcd {

EtcdResult<bool> WatchLines::Feed(std::string_view piece,
                                  const std::function<bool(std::string_view)>& on_line) {
    while (!piece.empty()) {
        size_t newline = piece.find('\n');
        std::string_view part = piece.substr(0, newline);
        if (pending_.size() + part.size() > kMaxWatchLine)
            return etcd_fail(ErrorKind::kBadAnswer,
                             strprintf("a watch message over %zu bytes", kMaxWatchLine));
        if (newline == std::string_view::npos) {
            pending_.append(part);
            return true;
        }
        piece.remove_prefix(newline + 1);
        std::string_view line = part;
        if (!pending_.empty()) {
            pending_.append(part);
            line = pending_;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        bool go_on = line.empty() || on_line(line);
        // `line` may point into `pending_`, so this waits until the callback is done with it.
        pending_.clear();
        if (!go_on) return false;
    }
    return true;
}

}  // namespace certnook::etcd
