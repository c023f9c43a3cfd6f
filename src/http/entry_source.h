#pragma once
// How the cert route reads one store entry: its three texts, or which of them failed.
#include <expected>
#include <functional>
#include <string>

namespace certnook::http {

struct EntryTexts {
    std::string fullchain;
    std::string key;
    std::string info;
};

enum class EntryFault {
    kNoEntry,  // no such entry, or a name that is not a single plain path element
    kChain,    // fullchain.pem unreadable
    kKey,      // privkey.pem unreadable
    kInfo,     // info.json unreadable
};

using EntryReader = std::function<std::expected<EntryTexts, EntryFault>(const std::string& name)>;

// A name that may name a folder directly under the certificate directory: not empty, not "."
// or "..", and free of "/", "\" and NUL. The name comes from the network, so anything else
// could reach files outside the store.
bool is_entry_name(const std::string& name);

}  // namespace certnook::http
