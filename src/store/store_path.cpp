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

bool readable_entry_name(std::string_view name) {
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name != "..";
}

Status check_save_name(std::string_view name) {
    // Joined below a stand-in root, the name must not climb above it.
    std::string cleaned = clean_path("r/" + std::string(name));
    bool escapes = cleaned != "r" && !starts_with(cleaned, "r/");
    if (escapes || name.find('\0') != std::string_view::npos)
        return fail("entry name " + json::quote(name) + " leads outside the certificate directory");
    return {};
}

Status check_import(const std::string& name, const std::map<std::string, std::string>& files) {
    if (auto st = check_save_name(name); !st) return st;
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
