/*
 * Checks client records, decides which entries they cover, and turns them into their stored JSON
 * text and back. Reading decodes the text member by member and ends in the same
 * check_client_record that a caller can run on a record before writing it; writing itself checks
 * nothing. That check hands each pattern to check_scope_pattern, while in_scope hands the same
 * patterns to scope_matches when an entry is asked for. The functions share no state, and refusals
 * come back as failed results carrying a message.
 */
#include "clients/client_record.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "clients/client_key.h"
#include "json/bounded_parse.h"
#include "json/writer.h"
#include "x509/cert_time.h"

namespace certnook::clients {
namespace {

// The refusal messages below spell out 255 and 1000 as text, so they must change together with
// these limits.
constexpr size_t kMaxPatternBytes = 255;
constexpr size_t kMaxScopePatterns = 1000;
constexpr size_t kMaxRecordBytes = 256 * 1024;

std::string utc(std::chrono::sys_seconds t) {
    return x509::rfc3339_utc(x509::Instant{t, 0});
}

bool writable(std::chrono::sys_seconds t) {
    return t >= x509::kFirstWritable && t <= x509::kLastWritable;
}

// The index after the character at `i`: a whole UTF-8 sequence, or one byte where the text
// is not UTF-8.
size_t next_char(std::string_view s, size_t i) {
    // A length of 0 means no valid sequence starts here. Stepping one byte then keeps the index
    // moving; without it scope_matches could retry the same spot forever.
    size_t len = utf8_at(s, i).length;
    return i + (len ? len : 1);
}

Result<std::string> text_member(const nlohmann::json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end()) return fail(std::string("no \"") + name + "\"");
    if (!it->is_string()) return fail(std::string("\"") + name + "\" is not a text");
    return it->get<std::string>();
}

Result<std::chrono::sys_seconds> time_member(const nlohmann::json& doc, const char* name) {
    auto text = text_member(doc, name);
    if (!text) return std::unexpected(text.error());
    auto instant = x509::parse_rfc3339(*text);
    if (!instant) return fail(std::string("\"") + name + "\" is not an RFC 3339 time");
    return instant->seconds;
}

// One item that is not a text fails the whole list. An empty list passes here: check_client_record
// later refuses it for keys but accepts it for entries, which leaves a client with no entry in
// scope.
Result<std::vector<std::string>> text_list(const nlohmann::json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end()) return fail(std::string("no \"") + name + "\"");
    if (!it->is_array()) return fail(std::string("\"") + name + "\" is not a list");
    std::vector<std::string> out;
    for (const auto& item : *it) {
        if (!item.is_string())
            return fail(std::string("\"") + name + "\" holds something other than texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

bool valid_client_name(std::string_view name) {
    if (name.empty() || name.size() > 63) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(name[0])) return false;
    for (char c : name.substr(1))
        if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

Status check_scope_pattern(std::string_view pattern) {
    if (pattern.empty()) return fail("an empty entry pattern matches nothing");
    if (pattern.size() > kMaxPatternBytes)
        return fail("an entry pattern is longer than 255 bytes");
    const std::string quoted = json::quote(pattern);
    if (!is_valid_utf8(pattern)) return fail("entry pattern " + quoted + " is not UTF-8");
    // Read as unsigned: with a signed char, the bytes of a non-ASCII character would be negative
    // and `c < 0x20` would take them for control characters.
    for (unsigned char c : pattern) {
        if (c < 0x20 || c == 0x7f)
            return fail("entry pattern " + quoted + " holds a control character");
        if (c == ' ') return fail("entry pattern " + quoted + " holds a space");
        if (c == '/' || c == '\\')
            return fail("entry pattern " + quoted +
                        " holds a path separator; entry names have none");
        if (c == '[' || c == ']')
            return fail("entry pattern " + quoted +
                        " holds a bracket; patterns know only `*` (any run) and `?` (one "
                        "character)");
    }
    if (pattern == "." || pattern == "..")
        return fail("entry pattern " + quoted + " names no entry");
    return {};
}

bool scope_matches(std::string_view pattern, std::string_view entry) {
    // Greedy with one resume point (the last `*`): O(pattern x entry) at worst, never
    // exponential, and no recursion.
    size_t p = 0, e = 0;
    // star_p is the pattern index after the last `*`, star_e the entry index up to which that `*`
    // has taken characters. With `a*b` on `aXbb`, the `*` takes nothing, then `X`, then `Xb`,
    // because matching the first `b` uses up the pattern with one character still to go.
    size_t star_p = std::string_view::npos, star_e = 0;
    while (e < entry.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = ++p;
            star_e = e;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            e = next_char(entry, e);
        } else if (p < pattern.size() && pattern[p] == entry[e]) {
            ++p;
            ++e;
        } else if (star_p != std::string_view::npos) {
            // On a mismatch the last `*` takes one more character and matching resumes after it.
            // Earlier stars need no retry, since whatever more they could take, the last one can
            // take as well.
            p = star_p;
            star_e = next_char(entry, star_e);
            e = star_e;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The entry is used up, so only trailing stars may be left over: `web*` matches `web`, while
    // `web?` does not.
    return p == pattern.size();
}

bool ClientRecord::in_scope(std::string_view entry) const {
    // Without this, a pattern of `*` would match the empty name.
    if (entry.empty()) return false;
    for (const auto& pattern : entries)
        if (scope_matches(pattern, entry)) return true;
    return false;
}

Status check_client_record(const ClientRecord& record) {
    // Checked first because the messages after this one repeat the name without quoting it.
    if (!valid_client_name(record.name))
        return fail("client name " + json::quote(record.name) +
                    " is not 1 to 63 of a-z, 0-9, '.', '_', '-' starting with a letter or digit");
    if (record.keys.empty()) return fail("client " + record.name + " has no key");
    if (record.keys.size() > kMaxClientKeys)
        return fail("client " + record.name +
                    " has more than two keys (two only while a key is replaced)");
    for (const auto& key : record.keys)
        if (key.size() != kRawKeyBytes)
            return fail("client " + record.name + " has a key that is not 32 bytes");
    // Comparing the first two is enough only while kMaxClientKeys is 2; a higher limit would need
    // every pair compared.
    if (record.keys.size() == 2 && record.keys[0] == record.keys[1])
        return fail("client " + record.name + " has the same key twice");
    if (record.entries.size() > kMaxScopePatterns)
        return fail("client " + record.name + " has more than 1000 entry patterns");
    for (const auto& pattern : record.entries)
        if (auto st = check_scope_pattern(pattern); !st)
            return fail("client " + record.name + ": " + st.error().message);
    if (!writable(record.created) || !writable(record.updated) ||
        (record.expires && !writable(*record.expires)))
        return fail("client " + record.name + " has a time outside the years 0000 to 9999");
    return {};
}

// Writes the record as it is, so check_client_record has to pass first for the text to be one that
// parse_client_record accepts.
std::string client_record_json(const ClientRecord& record) {
    json::Writer w;
    w.begin_object().member("name", record.name).key("keys").begin_array();
    for (const auto& key : record.keys) w.string(format_public_key(key));
    w.end_array().key("entries").begin_array();
    for (const auto& pattern : record.entries) w.string(pattern);
    w.end_array().key("refresh").boolean(record.refresh).key("expires");
    if (record.expires)
        w.string(utc(*record.expires));
    else
        w.null();
    w.member("created", utc(record.created)).member("updated", utc(record.updated));
    return w.end_object().take() + "\n";
}

Result<ClientRecord> parse_client_record(std::string_view text) {
    if (text.size() > kMaxRecordBytes) return fail("the client record is too long");
    auto doc = json::parse_bounded(text, 2);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return fail("the client record is not a JSON object");

    ClientRecord record;
    auto name = text_member(*doc, "name");
    if (!name) return std::unexpected(name.error());
    record.name = std::move(*name);
    if (!valid_client_name(record.name))
        return fail("client name " + json::quote(record.name) + " is not a valid client name");

    auto keys = text_list(*doc, "keys");
    if (!keys) return std::unexpected(keys.error());
    if (keys->size() > kMaxClientKeys)
        return fail("client " + record.name + " has more than two keys");
    for (const auto& text_key : *keys) {
        auto raw = parse_public_key(text_key);
        if (!raw) return fail("client " + record.name + ": " + raw.error().message);
        record.keys.push_back(std::move(*raw));
    }

    auto entries = text_list(*doc, "entries");
    if (!entries) return std::unexpected(entries.error());
    record.entries = std::move(*entries);

    auto refresh = doc->find("refresh");
    // A missing member is refused rather than read as false.
    if (refresh == doc->end() || !refresh->is_boolean())
        return fail("client " + record.name + ": \"refresh\" is not true or false");
    record.refresh = refresh->get<bool>();

    // Missing and null both mean no expiry. Any other value has to parse, because ignoring a bad
    // one would leave the client valid without end.
    if (auto it = doc->find("expires"); it != doc->end() && !it->is_null()) {
        auto expires = time_member(*doc, "expires");
        if (!expires) return fail("client " + record.name + ": " + expires.error().message);
        record.expires = *expires;
    }
    auto created = time_member(*doc, "created");
    if (!created) return fail("client " + record.name + ": " + created.error().message);
    record.created = *created;
    auto updated = time_member(*doc, "updated");
    if (!updated) return fail("client " + record.name + ": " + updated.error().message);
    record.updated = *updated;

    // Catches what the steps above let through: an empty key list, the same key twice, too many or
    // malformed patterns, and times out of range.
    if (auto st = check_client_record(record); !st) return std::unexpected(st.error());
    return record;
}

}  // namespace certnook::clients
