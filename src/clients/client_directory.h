#pragma once
// The clients of the store, kept current in memory for the API: a change made by the command
// line or by another instance of a cluster is in force here within a second, without a restart
// (folder store: the client files are looked at again when their folder changes, at most once
// a second per request path; etcd: the store's watch).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/snapshot.h"
#include "clients/client_set.h"
#include "store/cert_store.h"

namespace certnook::clients {

// Reads every client record of the store. A record that cannot be read is left out and named in
// `*bad` (for one log line), so one damaged file shuts out one client, not all.
Result<ClientSet> load_clients(const store::CertStore& store, std::string* bad = nullptr);
// Writes one record (replacing it), or removes a client with its inventory.
Status save_client(const store::CertStore& store, const ClientRecord& record);
Status remove_client(const store::CertStore& store, const std::string& name);

class ClientDirectory {
  public:
    explicit ClientDirectory(const store::CertStore& store);
    // The clients in force now; re-read first when the store says they changed. When a re-read
    // fails, the last set read stays in force (and the failure is logged once).
    std::shared_ptr<const ClientSet> current();

  private:
    const store::CertStore& store_;
    Snapshot<ClientSet> set_;
    std::atomic<uint64_t> version_{0};
    std::atomic<int64_t> checked_ms_{0};
    // One re-read at a time (the others wait for it), and what it last found unreadable, so a
    // damaged record is logged once, not at every re-read.
    std::mutex load_mutex_;
    std::string bad_said_;
};

}  // namespace certnook::clients
