#pragma once
// An entry's three files: their names in the entry folder, their texts as read together, and
// which of them a read failed on. Everything above the store uses these, never its own spelling.
#include <array>
#include <string>

namespace certnook::store {

inline constexpr const char* kChainFile = "fullchain.pem";
inline constexpr const char* kKeyFile = "privkey.pem";
inline constexpr const char* kInfoFile = "info.json";
// In the order they are written, checked and served.
inline constexpr std::array<const char*, 3> kEntryFiles = {kChainFile, kKeyFile, kInfoFile};

// The texts of one entry: what the cert route hands out and what certnook-fetch writes.
struct EntryFiles {
    std::string fullchain;
    std::string privkey;
    std::string info;
};

enum class EntryFault {
    kNoEntry,  // no such entry, or a name that is not a single plain path element
    kChain,    // fullchain.pem unreadable
    kKey,      // privkey.pem unreadable
    kInfo,     // info.json unreadable
};

// What the cert route answers for each: "Name does not exist.", "Failed to read crt file.",
// "Failed to read key file.", "Failed to read cert info file.".
const char* fault_text(EntryFault fault);

}  // namespace certnook::store
