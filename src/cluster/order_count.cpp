// The CA orders every instance of the cluster placed, one key beside the shared ACME accounts
// (the account is shared, so its order limit is too): one time per line, in seconds since the
// epoch, those out of the longest window dropped at each change. A change is a txn compared on
// the key's revision, tried again when another instance changed it in between.
#include <algorithm>

#include "base/strings.h"
#include "cluster/etcd_store.h"

namespace certnook::cluster {
namespace {

using std::chrono::sys_seconds;

constexpr const char* kOrdersPath = ".ca-limits/orders";
// Each failed compare is another instance's count landing; beyond this many something writes
// the key without end.
constexpr int kTries = 64;

std::vector<sys_seconds> parse_orders(std::string_view text, sys_seconds since) {
    std::vector<sys_seconds> times;
    for (const std::string& line : split(std::string(text), '\n')) {
        long long seconds = 0;
        if (!parse_int64(line, seconds)) continue;  // a line of a later version, say
        sys_seconds at{std::chrono::seconds(seconds)};
        if (at >= since) times.push_back(at);
    }
    std::sort(times.begin(), times.end());
    return times;
}

std::string orders_text(const std::vector<sys_seconds>& times) {
    std::string text;
    for (sys_seconds t : times) text += std::to_string(t.time_since_epoch().count()) + "\n";
    return text;
}

}  // namespace

Result<std::vector<sys_seconds>> EtcdStore::CountedOrders(sys_seconds since) const {
    auto kv = client_->Get(shared_location(kOrdersPath));
    if (!kv) return std::unexpected(kv.error().to_error());
    if (!*kv) return std::vector<sys_seconds>{};
    return parse_orders((*kv)->value, since);
}

Status EtcdStore::CountOrder(sys_seconds at, sys_seconds since) const {
    const std::string key = shared_location(kOrdersPath);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        auto kv = client_->Get(key);
        if (!kv) return std::unexpected(kv.error().to_error());
        std::vector<sys_seconds> times =
            *kv ? parse_orders((*kv)->value, since) : std::vector<sys_seconds>{};
        times.insert(std::upper_bound(times.begin(), times.end(), at), at);
        const std::string text = orders_text(times);
        etcd::TxnRequest txn;
        txn.compare.push_back(*kv ? etcd::Compare::ModRevision(key, (*kv)->mod_revision)
                                  : etcd::Compare::CreateRevision(key, 0));
        txn.success.push_back(etcd::PutRequest{key, text, 0});
        auto answer = client_->GuardedTxn(txn);
        if (!answer) return std::unexpected(answer.error().to_error());
        if (answer->succeeded) return {};
        if (answer->repeated) {
            // The first try may be the one that wrote: then the key holds this very text.
            auto there = client_->Get(key);
            if (there && *there && (*there)->value == text) return {};
        }
    }
    return fail(key + " changed at every try; the order is not counted there");
}

}  // namespace certnook::cluster
