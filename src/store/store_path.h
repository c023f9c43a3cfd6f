#pragma once
// Paths inside the store: lexical joining, and which entry names may name a directory.
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace certnook::store {

// Joins with "/" and normalises lexically: empty parts ignored, doubled separators and "."
// dropped, ".." folded into the element before it, no trailing separator; "" becomes ".".
std::string join_path(std::string_view dir, std::string_view name);
std::string clean_path(std::string_view path);

// The folder of the API's clients in a folder store (CertDir/.clients): never an entry.
inline constexpr const char* kClientsFolder = ".clients";

// A name the cert route may read: no "/", "\" or NUL, not ".." and not the clients' folder.
// The empty name and "." mean the store's root itself.
bool readable_entry_name(std::string_view name);

// A name that is one file name and nothing more (a client's record): letters, digits, ".",
// "_" and "-", not starting with ".", at most 128 characters.
bool plain_file_name(std::string_view name);

// A name an entry may be saved under: one that stays inside the store once joined, and out of
// the clients' folder.
Status check_save_name(std::string_view name);

// What an entry copied whole must be: one plain name, holding its three files, and files
// named as plain, visible file names (never the store's own hidden ones).
Status check_import(const std::string& name, const std::map<std::string, std::string>& files);

}  // namespace certnook::store
