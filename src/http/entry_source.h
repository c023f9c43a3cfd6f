#pragma once
// How the cert route reads one store entry: its three texts, or which of them failed.
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace certnook::http {

struct EntryTexts {
    std::string fullchain;
    std::string key;
    std::string info;
    // The entry's DomainData JSON when the reader keeps it ready (then the three texts above
    // are left empty); otherwise the route builds it from them.
    std::shared_ptr<const std::string> domain_json = nullptr;
};

// {"fullchain":...,"key":...,"info":...}: what the cert route encrypts.
std::string domain_data_json(const EntryTexts& e);

enum class EntryFault {
    kNoEntry,  // no such entry, or a name that is not a single plain path element
    kChain,    // fullchain.pem unreadable
    kKey,      // privkey.pem unreadable
    kInfo,     // info.json unreadable
};

using EntryReader = std::function<std::expected<EntryTexts, EntryFault>(const std::string& name)>;

// Whether a cert route name may be looked up at all: not "..", and free of "/", "\" and NUL.
// The name comes from the network; anything else could reach files outside the store. (The
// empty name and "." mean the store's own folder.)
bool is_entry_name(const std::string& name);

}  // namespace certnook::http
