#pragma once
// The clients in force, as one immutable value: requests take the current set whole, and a
// change in the store replaces it.
#include <map>
#include <memory>
#include <string>

#include "clients/client_record.h"

namespace certnook::clients {

struct ClientSet {
    std::map<std::string, std::shared_ptr<const ClientRecord>> by_name;
    std::shared_ptr<const ClientRecord> find(const std::string& name) const {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : it->second;
    }
};

}  // namespace certnook::clients
