/*
 * Compares two configuration records and puts the difference into words. compare_configs indexes
 * both entry lists by name, walks the new list for added and changed entries, then the old one for
 * removed entries, and sets a flag for each other setting that differs. describe turns the result
 * into one line, using names and fixed phrases but no values.
 */
#include "config/config_changes.h"

#include <unordered_map>
#include <unordered_set>

namespace certnook::config {
namespace {

using Entries = std::vector<Domain>;

// The first entry of each name, as FindDomain picks it.
std::unordered_map<std::string, const Domain*> by_name(const Entries& entries) {
    std::unordered_map<std::string, const Domain*> map;
    // emplace leaves an existing key alone, so the first duplicate wins. The map points into
    // `entries`, which must outlive it.
    for (const Domain& d : entries) map.emplace(d.Name, &d);
    return map;
}

// The names are already equal when this is called. Host order counts, and an absent host list
// differs from an empty one.
bool same_entry(const Domain& a, const Domain& b) {
    return a.Email == b.Email && a.Host == b.Host && a.Profile == b.Profile;
}

bool same_provider(const AppConfig& a, const AppConfig& b) {
    const AppProvider& p = a.Provider;
    const AppProvider& q = b.Provider;
    // Every provider's credentials are compared, so editing those of a provider not in use counts
    // as a change too.
    return a.Use == b.Use && p.Ali.RegionID == q.Ali.RegionID && p.Ali.APIKey == q.Ali.APIKey &&
           p.Ali.SecretKey == q.Ali.SecretKey && p.Tencent.SecretId == q.Tencent.SecretId &&
           p.Tencent.SecretKey == q.Tencent.SecretKey &&
           p.CloudFlare.Token == q.CloudFlare.Token;
}

void add_list(std::string& text, const char* what, const std::vector<std::string>& names) {
    if (names.empty()) return;
    if (!text.empty()) text += "; ";
    text += what;
    text += ": ";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
}

void add_word(std::string& text, bool flag, const char* what) {
    if (!flag) return;
    if (!text.empty()) text += "; ";
    text += what;
}

}  // namespace

bool ConfigChanges::any() const {
    return !added.empty() || !removed.empty() || !changed.empty() || key_replaced ||
           provider_changed || certdir_changed || clients_changed;
}

ConfigChanges compare_configs(const AppConfig& before, const AppConfig& after) {
    // Stands in for an absent list, so absent and empty compare alike here. As a const lvalue it
    // lets the conditionals below bind references without copying, which keeps the maps' pointers
    // valid.
    static const Entries kNone;
    const Entries& old_entries = before.Domains ? *before.Domains : kNone;
    const Entries& new_entries = after.Domains ? *after.Domains : kNone;
    const auto old_map = by_name(old_entries);
    const auto new_map = by_name(new_entries);
    ConfigChanges c;
    std::unordered_set<std::string> seen;
    for (const Domain& d : new_entries) {
        // With new entries a, b, a the second a is skipped, so no name is reported twice.
        if (!seen.insert(d.Name).second) continue;
        auto it = old_map.find(d.Name);
        if (it == old_map.end())
            c.added.push_back(d.Name);
        else if (!same_entry(*it->second, d))
            c.changed.push_back(d.Name);
    }
    seen.clear();
    for (const Domain& d : old_entries) {
        // A renamed entry shows up as one removal and one addition, because only the name links
        // old and new.
        if (seen.insert(d.Name).second && !new_map.contains(d.Name)) c.removed.push_back(d.Name);
    }
    c.key_replaced = before.Encrypt.PriKey != after.Encrypt.PriKey ||
                     before.Encrypt.PubKey != after.Encrypt.PubKey;
    c.provider_changed = !same_provider(before, after);
    c.certdir_changed = before.CertDir != after.CertDir;
    c.clients_changed = before.Api.Clients != after.Api.Clients;
    return c;
}

std::string describe(const ConfigChanges& c) {
    std::string text;
    add_list(text, "entries added", c.added);
    add_list(text, "entries removed", c.removed);
    add_list(text, "entries changed", c.changed);
    add_word(text, c.key_replaced, "API key replaced");
    add_word(text, c.provider_changed, "DNS provider settings changed");
    add_word(text, c.certdir_changed, "certdir changed (takes effect at the next start)");
    add_word(text, c.clients_changed, "api clients mode changed");
    return text.empty() ? "nothing changed" : text;
}

}  // namespace certnook::config
