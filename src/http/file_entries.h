#pragma once
// Reads an entry's three files straight from <cert_dir>/<name>/, for use before the store's
// locked reader is wired in. Names that are not a single plain path element are refused.
#include <string>

#include "http/entry_source.h"

namespace certnook::http {

EntryReader file_entry_reader(std::string cert_dir);

}  // namespace certnook::http
