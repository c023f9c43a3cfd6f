/*
 * Normalises store paths purely as text and decides which names may stand for an entry, a file or
 * a client's record. The save check runs the same normaliser over a name before judging where it
 * lands, and the import check adds the one-element rule and the file list on top of it. The disk
 * is not touched and no state is kept.
 */
#include "store/store_path.h"

#include <vector>

#include "base/strings.h"
#include "json/writer.h"
#include "store/entry_files.h"

namespace certnook::store {

std::string clean_path(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string> parts;
    for (const std::string& part : split(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." cancels the element before it, so "a/../b" gives "b". One that was kept must
            // stay, or "../.." would cancel itself out; in a rooted path with nothing left to
            // cancel it is dropped, so "/../a" gives "/a".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = (rooted ? "/" : "") + join(parts, "/");
    return out.empty() ? "." : out;
}

std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty() && name.empty()) return "";
    if (dir.empty()) return clean_path(name);
    if (name.empty()) return clean_path(dir);
    return clean_path(std::string(dir) + "/" + std::string(name));
}

namespace {

// Case-blind: on Windows ".Clients" opens the same folder.
bool clients_folder(std::string_view element) {
    std::string_view folder = kClientsFolder;
    if (element.size() != folder.size()) return false;
    for (size_t i = 0; i < element.size(); ++i) {
        char c = element[i];
        // kClientsFolder is lower case already, so only the incoming letter needs folding.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != folder[i]) return false;
    }
    return true;
}

}  // namespace

bool readable_entry_name(std::string_view name) {
    // The length 3 is spelled out because a view built from the bare literal would end at the NUL
    // and leave it out of the search.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name != ".." && !clients_folder(name);
}

bool plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Status check_save_name(std::string_view name) {
    // Joined below a stand-in root, the name must not climb above it.
    std::string cleaned = clean_path("r/" + std::string(name));
    // The name "../b" cleans to "b", which lacks the "r/" prefix and is refused; "a/../b" cleans
    // to "r/b" and passes. Plain "r" is the root itself.
    bool escapes = cleaned != "r" && !starts_with(cleaned, "r/");
    if (escapes || name.find('\0') != std::string_view::npos)
        return fail("entry name " + json::quote(name) + " leads outside the certificate directory");
    std::string_view inside = std::string_view(cleaned).substr(cleaned.size() > 1 ? 2 : 1);
    if (clients_folder(inside.substr(0, inside.find('/'))))
        return fail("entry name " + json::quote(name) + " names the clients' folder");
    return {};
}

Status check_import(const std::string& name, const std::map<std::string, std::string>& files) {
    if (auto st = check_save_name(name); !st) return st;
    // The save check lets "a/b" through, but an import must be a single element, so it is refused
    // here.
    if (!readable_entry_name(name) || name.empty() || name == ".")
        return fail(name + " is not one plain entry name");
    for (const char* file : kEntryFiles)
        if (!files.contains(file)) return fail("entry " + name + " has no " + file);
    for (const auto& [file, text] : files)
        if (!readable_entry_name(file) || file.empty() || file[0] == '.')
            return fail("entry " + name + ": " + file + " is not a file name it may hold");
    return {};
}

}  // namespace certnook::store
