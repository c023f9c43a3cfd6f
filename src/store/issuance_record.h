#pragma once
// Each entry's record of when its certificates were issued: <entry>/issuances.txt, one UTC
// time (RFC 3339) per line, oldest first. It lets the service count an entry's recent
// issuances across restarts against the CA's duplicate-certificate limit. It is not one of
// the files the cert route serves.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/cert_store.h"

namespace certnook::store {

inline constexpr const char* kIssuanceRecordFile = "issuances.txt";
// The newest times kept; far more than any CA's weekly limit for one set of names.
inline constexpr size_t kIssuanceRecordMax = 1000;

// The recorded times. A missing record holds none; lines that are not a time are skipped.
// Fails only when the file exists but cannot be read.
Result<std::vector<std::chrono::sys_seconds>> ReadIssuances(const std::string& entry_dir);
Result<std::vector<std::chrono::sys_seconds>> ReadIssuances(const CertStore& store,
                                                            const std::string& name);
std::vector<std::chrono::sys_seconds> ParseIssuances(std::string_view text);

// The record's text with `when` added to `old_text` (unreadable lines dropped, the newest
// kIssuanceRecordMax kept), for a store that writes it in the same step as the entry.
std::string IssuancesWith(std::string_view old_text, std::chrono::sys_seconds when);

// Adds `when` to the record (unreadable lines are dropped) and replaces the file at once, as
// the other store files are replaced.
Status RecordIssuance(const std::string& entry_dir, std::chrono::sys_seconds when);

// How many of `times` fall after `now - window` (later ones, clock changes, count too).
size_t CountSince(const std::vector<std::chrono::sys_seconds>& times,
                  std::chrono::sys_seconds now, std::chrono::seconds window);

}  // namespace certnook::store
