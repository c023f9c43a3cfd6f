/*
 * Keeps the record of a revoked certificate beside its entry and decides whether it still matters.
 * The serial ties a record to a certificate: a save compares it with the serial being replaced,
 * and a lookup compares it with the first certificate of the stored chain. RevokedRecordKept
 * answers the save's question from the record's text alone, while SettleRevokedRecord applies the
 * same test to a folder and removes the file. CurrentRevocation reads through the store and leaves
 * the comparison to RevocationOf.
 */
#include "store/revoked_record.h"

#include "json/writer.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/staged_file.h"
#include "store/entry_files.h"
#include "store/record_json.h"
#include "store/store_path.h"
#include "x509/cert_time.h"
#include "x509/serial_number.h"

namespace certnook::store {
namespace {

using Json = nlohmann::json;

Result<RevokedRecord> decode(std::string_view content) {
    auto doc = parse_record(content);
    if (!doc) return std::unexpected(doc.error());
    RevokedRecord r;
    auto serial = record_text(*doc, "serial");
    if (!serial) return std::unexpected(serial.error());
    auto reason = record_text(*doc, "reason");
    if (!reason) return std::unexpected(reason.error());
    auto not_after = record_time(*doc, "notAfter");
    if (!not_after) return std::unexpected(not_after.error());
    auto revoked_at = record_time(*doc, "revokedAt");
    if (!revoked_at) return std::unexpected(revoked_at.error());
    auto code = doc->find("reasonCode");
    // Only a whole JSON number passes: 1 is accepted, while 1.0 and "1" are refused.
    if (code == doc->end() || !code->is_number_integer()) return fail("no number reasonCode");
    r.serial = std::move(*serial);
    r.reason = std::move(*reason);
    r.not_after = *not_after;
    r.revoked_at = *revoked_at;
    r.reason_code = code->get<int>();
    return r;
}

}  // namespace

Result<std::optional<RevokedRecord>> ReadRevokedRecord(const std::string& entry_dir) {
    return read_record<RevokedRecord>(entry_dir, kRevokedRecordFile, decode);
}

namespace {

// Writes each member that decode requires, so a member added to one has to be added to the other.
Result<std::string> record_text_of(const RevokedRecord& record) {
    if (!record_time_writable(record.not_after) || !record_time_writable(record.revoked_at))
        return fail("revoked record: a time out of range");
    json::Writer w;
    w.begin_object()
        .member("serial", record.serial)
        .member("notAfter", x509::rfc3339_utc(x509::Instant{record.not_after, 0}))
        .member("reason", record.reason)
        .key("reasonCode")
        .integer(record.reason_code)
        .member("revokedAt", x509::rfc3339_utc(x509::Instant{record.revoked_at, 0}));
    return w.end_object().take() + "\n";
}

}  // namespace

Status WriteRevokedRecord(const std::string& entry_dir, const RevokedRecord& record) {
    auto text = record_text_of(record);
    if (!text) return std::unexpected(text.error());
    auto staged = platform::StagedFile::write(join_path(entry_dir, kRevokedRecordFile), *text, 0644);
    if (!staged) return std::unexpected(staged.error());
    return staged->commit();
}

Result<std::optional<RevokedRecord>> ReadRevokedRecord(const CertStore& store,
                                                       const std::string& name) {
    return read_record<RevokedRecord>(store, name, kRevokedRecordFile, decode);
}

Status WriteRevokedRecord(const CertStore& store, const std::string& name,
                          const RevokedRecord& record) {
    auto text = record_text_of(record);
    if (!text) return std::unexpected(text.error());
    return store.WriteRecord(name, kRevokedRecordFile, *text);
}

// True only when the record decodes and names the certificate just replaced. No record, a damaged
// one or an empty serial (nothing was replaced) gives false. Serials are compared as text, so both
// sides need the same spelling.
bool RevokedRecordKept(const std::optional<std::string>& record_text,
                       const std::string& replaced_serial) {
    if (!record_text || replaced_serial.empty()) return false;
    auto record = decode(*record_text);
    return record && record->serial == replaced_serial;
}

// A record outlives one replacement. With A revoked, the save that puts B in place passes A's
// serial and the record stays; the next save passes B's serial, which no longer matches, and the
// record goes.
void SettleRevokedRecord(const std::string& entry_dir, const std::string& replaced_serial) {
    const std::string path = join_path(entry_dir, kRevokedRecordFile);
    // Without this return, the usual case of no record would go on to the removal and could log a
    // failure.
    if (platform::path_state(path) == platform::PathState::kMissing) return;
    auto record = ReadRevokedRecord(entry_dir);
    // A record that cannot be read or decoded fails this test too and is removed like an outdated
    // one.
    if (record && *record && !replaced_serial.empty() && (*record)->serial == replaced_serial)
        return;
    // A failed removal is only logged, so it does not fail the save. RevocationOf still compares
    // serials, so a leftover record is not taken for a certificate with another serial.
    if (!platform::remove_file(path))
        log::linef("Failed to remove %s after the save that replaced its certificate's successor",
                   path.c_str());
}

std::optional<RevokedRecord> RevocationOf(const std::optional<RevokedRecord>& record,
                                          std::string_view chain_pem) {
    if (!record) return std::nullopt;
    auto serial = x509::first_serial_hex(chain_pem);
    // A chain whose first serial cannot be read counts as no match, so the record is not reported
    // for it.
    if (!serial || *serial != record->serial) return std::nullopt;
    return record;
}

// An empty result also covers a record or chain that could not be read, so callers cannot take it
// as proof that the certificate was not revoked.
std::optional<RevokedRecord> CurrentRevocation(const CertStore& store, const std::string& name) {
    if (!readable_entry_name(name)) return std::nullopt;
    auto record = ReadRevokedRecord(store, name);
    if (!record || !*record) return std::nullopt;
    // The record was read before this lock was taken. If a save comes in between, the chain read
    // here is the new one, and the serial comparison drops the older record.
    auto reader = store.lock_for_read(name);
    auto chain = store.ReadRecord(name, kChainFile);
    if (!chain || !*chain) return std::nullopt;
    return RevocationOf(*record, **chain);
}

}  // namespace certnook::store
