#pragma once
// A client of the certificate API: a receiving machine (or a group sharing a key), its public
// keys, the entries it may fetch (its scope), whether it may start refreshes, and until when it
// is valid. Kept in the store as one JSON text per client.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace certnook::clients {

inline constexpr size_t kMaxClientKeys = 2;  // two only while a key is rotated

struct ClientRecord {
    std::string name;
    std::vector<std::string> keys;     // raw 32-byte Ed25519 public keys, 1 or 2
    std::vector<std::string> entries;  // entry names and shell-style patterns
    bool refresh = false;
    std::optional<std::chrono::sys_seconds> expires;
    std::chrono::sys_seconds created{};
    std::chrono::sys_seconds updated{};

    // Whether the entry named so is inside the scope (exact, case-sensitive).
    bool in_scope(std::string_view entry) const;
    bool expired(std::chrono::sys_seconds now) const { return expires && now >= *expires; }
};

// `[a-z0-9][a-z0-9._-]{0,62}`.
bool valid_client_name(std::string_view name);
// An entry name or a pattern of `*` (any run of characters) and `?` (one character) over entry
// names; other wildcard syntax (`[`, `]`, `\`) and path characters are refused, so a pattern
// means what it shows.
Status check_scope_pattern(std::string_view pattern);
bool scope_matches(std::string_view pattern, std::string_view entry);

// Everything a stored record must be: a valid name, one or two distinct 32-byte keys, valid
// scope patterns, times an RFC 3339 text can hold (so a record is checked before it is saved).
Status check_client_record(const ClientRecord& record);

// The stored form: {"name","keys":["ed25519:..."],"entries":[...],"refresh",
// "expires":RFC3339|null,"created","updated"}. Parsing checks everything above.
std::string client_record_json(const ClientRecord& record);
Result<ClientRecord> parse_client_record(std::string_view json);

}  // namespace certnook::clients
