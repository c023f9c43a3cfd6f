#pragma once
// How the cert route reads one store entry: its three texts, or which of them failed.
#include <expected>
#include <functional>
#include <string>

#include "store/entry_files.h"

namespace certnook::http {

using EntryReader =
    std::function<std::expected<store::EntryFiles, store::EntryFault>(const std::string& name)>;

}  // namespace certnook::http
