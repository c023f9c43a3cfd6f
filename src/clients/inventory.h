#pragma once
// Which client holds which certificate: per client and entry, the serial last served, when and
// to which address, and when the client was last seen. Kept in the store beside the clients,
// written at most when a served serial changes or once an hour per client, so a fleet polling
// every minute does not turn reads into writes.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/cert_store.h"

namespace certnook::clients {

struct Sighting {
    std::string serial;  // hex, as info.json has it
    std::chrono::sys_seconds at{};
    std::string address;
};

struct ClientInventory {
    std::chrono::sys_seconds last_seen{};
    std::map<std::string, Sighting> entries;  // by entry name
};

std::string inventory_json(const ClientInventory& inventory);
Result<ClientInventory> parse_inventory(std::string_view json);

// Every client's inventory in the store, by client name (unreadable ones left out).
Result<std::map<std::string, ClientInventory>> load_inventories(const store::CertStore& store);

// What a client's sighting is compared with: the serial of the entry's stored certificate and
// when it was saved (the newest issuance recorded, else the certificate's start); nullopt when
// the store holds no readable certificate for it.
struct CurrentCert {
    std::string serial;
    std::chrono::sys_seconds saved_at{};
};
std::optional<CurrentCert> current_cert(const store::CertStore& store, const std::string& entry);

// Serials compare as numbers: case and leading zeros aside.
bool same_serial(std::string_view a, std::string_view b);

// A client is stale for an entry it has fetched when the entry's current certificate (serial
// `current_serial`, saved at `saved_at`) is not the one it last got and `stale_after` has passed
// since the save. An entry it never fetched is never stale.
bool stale(const Sighting& last, const std::string& current_serial,
           std::chrono::sys_seconds saved_at, std::chrono::seconds stale_after,
           std::chrono::sys_seconds now);

// The API's side: told of every answered signed request, it keeps the inventories in memory
// and writes a client's through when the policy above says so.
class InventoryRecorder {
  public:
    explicit InventoryRecorder(const store::CertStore& store);
    // A request of `client` (any route).
    void seen(const std::string& client, const std::string& address, std::chrono::sys_seconds now);
    // `client` was served `entry` with this serial.
    void served(const std::string& client, const std::string& entry, const std::string& serial,
                const std::string& address, std::chrono::sys_seconds now);
    // What is known now, for the metrics.
    std::map<std::string, ClientInventory> snapshot() const;

  private:
    void write_locked(const std::string& client, std::chrono::sys_seconds now);
    const store::CertStore& store_;
    mutable std::mutex mu_;
    std::map<std::string, ClientInventory> known_;
    std::map<std::string, std::chrono::sys_seconds> written_;  // last write per client
    bool loaded_ = false;
};

}  // namespace certnook::clients
