#include "http/store_entries.h"

namespace certnook::http {

EntryReader store_entry_reader(const store::CertStore& store) {
    return [&store](const std::string& name) { return store.Read(name); };
}

}  // namespace certnook::http
