/*
 * Remembers which certificate each client was last served, stores that as one JSON text per
 * client, and judges whether a client has fallen behind the current certificate. seen and served
 * take the recorder's lock, load the stored inventories on the first call, update the map in
 * memory and write the client's text only when a write is due. The time of the last write per
 * client, kept under the same lock, helps decide that. load_inventories, current_cert and stale
 * work without the recorder, from the store or from their arguments alone.
 */
#include "clients/inventory.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "log/log.h"
#include "store/cert_info.h"
#include "store/entry_files.h"
#include "store/issuance_record.h"
#include "store/store_path.h"
#include "x509/cert_time.h"
#include "x509/serial_number.h"

namespace certnook::clients {
namespace {

// Between writes, newer times and addresses live in memory only and are gone when the process
// ends.
constexpr std::chrono::hours kWriteEvery{1};
// After a failed write, the next request of the client tries again at the earliest then.
constexpr std::chrono::seconds kRetryAfter{60};

std::string rfc3339(std::chrono::sys_seconds t) {
    if (t < x509::kFirstWritable || t > x509::kLastWritable) t = x509::kFirstWritable;
    return x509::rfc3339_utc(x509::Instant{t, 0});
}

Result<std::chrono::sys_seconds> time_member(const nlohmann::json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return fail(std::string(name) + " is not a time");
    auto t = x509::parse_rfc3339(it->get<std::string>());
    if (!t) return fail(std::string(name) + " is not an RFC 3339 time");
    return t->seconds;
}

Result<std::string> text_member(const nlohmann::json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return fail(std::string(name) + " is not a text");
    return it->get<std::string>();
}

// Serials compare as numbers: case and leading zeros aside.
std::string serial_key(std::string_view serial) {
    std::string out;
    for (char c : serial) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        // Only zeros before the first kept digit are dropped: `0A0B` becomes `a0b`. A serial of
        // nothing but zeros becomes empty and so equals an empty one.
        if (out.empty() && c == '0') continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string inventory_json(const ClientInventory& inventory) {
    json::Writer w;
    w.begin_object();
    w.member("last_seen", rfc3339(inventory.last_seen));
    w.key("entries").begin_object();
    for (const auto& [entry, sighting] : inventory.entries) {
        w.key(entry).begin_object();
        w.member("serial", sighting.serial);
        w.member("at", rfc3339(sighting.at));
        w.member("address", sighting.address);
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return w.take();
}

Result<ClientInventory> parse_inventory(std::string_view text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("an inventory is a JSON object");
    ClientInventory inventory;
    auto seen = time_member(doc, "last_seen");
    if (!seen) return std::unexpected(seen.error());
    inventory.last_seen = *seen;
    auto entries = doc.find("entries");
    if (entries == doc.end() || !entries->is_object()) return fail("entries is not an object");
    for (const auto& [entry, value] : entries->items()) {
        // One malformed entry refuses the whole inventory, and load_inventories then leaves that
        // client out.
        if (!value.is_object()) return fail("entry " + entry + " is not an object");
        Sighting s;
        auto serial = text_member(value, "serial");
        auto at = time_member(value, "at");
        auto address = text_member(value, "address");
        if (!serial) return fail("entry " + entry + ": " + serial.error().message);
        if (!at) return fail("entry " + entry + ": " + at.error().message);
        if (!address) return fail("entry " + entry + ": " + address.error().message);
        s.serial = std::move(*serial);
        s.at = *at;
        s.address = std::move(*address);
        inventory.entries[entry] = std::move(s);
    }
    return inventory;
}

Result<std::map<std::string, ClientInventory>> load_inventories(const store::CertStore& store) {
    auto texts = store.InventoryTexts();
    if (!texts) return std::unexpected(texts.error());
    std::map<std::string, ClientInventory> out;
    for (const auto& [name, text] : *texts)
        if (auto inventory = parse_inventory(text)) out[name] = std::move(*inventory);
    return out;
}

bool same_serial(std::string_view a, std::string_view b) {
    return serial_key(a) == serial_key(b);
}

std::optional<CurrentCert> current_cert(const store::CertStore& store, const std::string& entry) {
    if (!store::readable_entry_name(entry)) return std::nullopt;
    Result<std::optional<std::string>> chain = std::nullopt;
    {
        // Lives only for this block, so the issuance and info reads below run without it.
        auto reader = store.lock_for_read(entry);
        chain = store.ReadRecord(entry, store::kChainFile);
    }
    if (!chain || !*chain) return std::nullopt;
    auto serial = x509::first_serial_hex(**chain);
    if (!serial) return std::nullopt;
    // If neither source below gives a time, saved_at stays at the start of 1970, and stale then
    // finds any ordinary waiting time long passed.
    CurrentCert out{*serial, {}};
    if (auto times = store::ReadIssuances(store, entry); times && !times->empty()) {
        out.saved_at = *std::max_element(times->begin(), times->end());
        return out;
    }
    auto text = store.ReadRecord(entry, store::kInfoFile);
    store::CertInfo info;
    if (text && *text && store::decode_cert_info(**text, info)) out.saved_at = info.Info.NotBefore;
    return out;
}

bool stale(const Sighting& last, const std::string& current_serial,
           std::chrono::sys_seconds saved_at, std::chrono::seconds stale_after,
           std::chrono::sys_seconds now) {
    // An unknown serial on either side proves no difference, yet same_serial would call it
    // different from a known one.
    if (last.serial.empty() || current_serial.empty()) return false;
    if (same_serial(last.serial, current_serial)) return false;
    // The end counts: with a save at 12:00:00 and a stale_after of one hour, the client is stale
    // from 13:00:00 on, but not at 12:59:59.
    return now - saved_at >= stale_after;
}

// Keeps a reference, so the store has to outlive the recorder. Nothing is read until the first
// request.
InventoryRecorder::InventoryRecorder(const store::CertStore& store) : store_(store) {}

namespace {

// Loads once, under the recorder's lock; a failed load is not tried again (the inventories
// then start from what this process sees).
void load_once(const store::CertStore& store, bool& loaded,
               std::map<std::string, ClientInventory>& known,
               std::map<std::string, std::chrono::sys_seconds>& written) {
    if (loaded) return;
    loaded = true;
    auto stored = load_inventories(store);
    if (!stored) {
        log::linef("[WARNING] the clients' inventories in %s cannot be read: %s",
                   store.location().c_str(), stored.error().message.c_str());
        return;
    }
    for (auto& [client, inventory] : *stored) {
        // Written when it was last seen: the hour counts from there.
        written[client] = inventory.last_seen;
        known[client] = std::move(inventory);
    }
}

}  // namespace

void InventoryRecorder::seen(const std::string& client, const std::string& address,
                             std::chrono::sys_seconds now) {
    (void)address;
    std::lock_guard lock(mu_);
    // Must come before the update, since loading assigns whole inventories and would overwrite
    // what was just noted.
    load_once(store_, loaded_, known_, written_);
    known_[client].last_seen = now;
    auto it = written_.find(client);
    if (it == written_.end() || now - it->second >= kWriteEvery) write_locked(client, now);
}

void InventoryRecorder::served(const std::string& client, const std::string& entry,
                               const std::string& serial, const std::string& address,
                               std::chrono::sys_seconds now) {
    std::lock_guard lock(mu_);
    load_once(store_, loaded_, known_, written_);
    ClientInventory& inventory = known_[client];
    inventory.last_seen = now;
    auto before = inventory.entries.find(entry);
    // Worked out before the assignment below, which would put the new serial where `before` points
    // and hide the change.
    const bool changed = before == inventory.entries.end() ||
                         serial_key(before->second.serial) != serial_key(serial);
    inventory.entries[entry] = Sighting{serial, now, address};
    auto it = written_.find(client);
    if (changed || it == written_.end() || now - it->second >= kWriteEvery)
        write_locked(client, now);
}

// Returns a copy, so the caller reads it without the lock. It does not load: before the first
// request it is empty.
std::map<std::string, ClientInventory> InventoryRecorder::snapshot() const {
    std::lock_guard lock(mu_);
    return known_;
}

// The caller holds mu_, which is not recursive, so it is not taken here. The store write runs
// under it, and other requests wait meanwhile.
void InventoryRecorder::write_locked(const std::string& client, std::chrono::sys_seconds now) {
    auto written = store_.WriteInventoryText(client, inventory_json(known_[client]));
    if (written) {
        written_[client] = now;
        return;
    }
    log::linef("[WARNING] the inventory of client %s cannot be written: %s", client.c_str(),
               written.error().message.c_str());
    // Back-dated so that the hour ends after 60 seconds: a failure at 12:00 is noted as 11:01, and
    // the next write is due at 12:01. The new serial is already in memory, so serving it again no
    // longer counts as a change and only this time brings the retry.
    written_[client] = now - kWriteEvery + kRetryAfter;
}

}  // namespace certnook::clients
