#pragma once
// How the cert route reads one store entry: its three texts, or which of them failed.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "store/entry_files.h"

namespace certnook::http {

// What the cert route gets for one entry: its files, and from a reader that keeps answers the
// DomainData JSON made from them (then the files' texts are left empty).
struct EntryTexts : store::EntryFiles {
    EntryTexts(store::EntryFiles files = {}, std::shared_ptr<const std::string> json = nullptr)
        : store::EntryFiles(std::move(files)), domain_json(std::move(json)) {}
    std::shared_ptr<const std::string> domain_json;
    // The serial of the chain's first certificate, lower-case hex ("" when it cannot be read),
    // for the inventory of who holds which certificate.
    std::string serial;
};

// {"fullchain":...,"key":...,"info":...}: what the cert route encrypts.
std::string domain_data_json(const store::EntryFiles& e);

using EntryReader =
    std::function<std::expected<EntryTexts, store::EntryFault>(const std::string& name)>;

}  // namespace certnook::http
