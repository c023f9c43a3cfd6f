#pragma once
// The three forms `certnook list` prints its entries in: aligned columns for a person at a
// terminal, one tab-separated line per entry for a pipe, and a JSON array for scripts.
#include <chrono>
#include <string>
#include <vector>

#include "service/entry_status.h"

namespace certnook::cli {

// A header line, then one line per entry, each column as wide as its widest value.
std::string entries_table(const std::vector<service::EntryStatus>& entries);

// One line per entry, eleven fields separated by single tabs, no header and no padding: name,
// host names (comma-separated), not-after, days left, next renewal ("now" when due), why,
// last attempt's time, its result (ok, failed, unreadable), its error, when the stored
// certificate was revoked, and the challenge records an issuance left at the DNS provider
// (comma-separated); "-" where empty.
std::string entries_lines(const std::vector<service::EntryStatus>& entries);

// A JSON array with one object per entry.
std::string entries_json(const std::vector<service::EntryStatus>& entries);

}  // namespace certnook::cli
