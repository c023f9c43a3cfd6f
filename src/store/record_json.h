#pragma once
// What the store's small JSON records (renewal.json, last-attempt.json, revoked.json) share:
// reading one back whole, and the members they hold. A record that is missing is none; one
// that does not decode is an error naming its path.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "store/cert_store.h"
#include "store/store_path.h"

namespace certnook::store {

// A time the records can hold (the years an RFC 3339 text in them may name).
bool record_time_writable(std::chrono::sys_seconds t);

// The member `name` of a record object: text, or an RFC 3339 time.
Result<std::string> record_text(const nlohmann::json& doc, const char* name);
Result<std::chrono::sys_seconds> record_time(const nlohmann::json& doc, const char* name);

// The flat JSON object of `content`; anything deeper was not written by this store.
Result<nlohmann::json> parse_record(std::string_view content);

// The text of the file at `path`; nullopt when there is none.
Result<std::optional<std::string>> read_record_text(const std::string& path);

// The record in `entry_dir`/`file`, decoded by `decode`; nullopt when there is none.
template <class T, class Decode>
Result<std::optional<T>> read_record(const std::string& entry_dir, const char* file,
                                     Decode decode) {
    const std::string path = join_path(entry_dir, file);
    auto text = read_record_text(path);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<T>{};
    Result<T> record = decode(std::string_view(**text));
    if (!record) return fail(path + ": " + record.error().message);
    return std::optional<T>{std::move(*record)};
}

// The same for the record `file` of the entry `name` in `store`, whichever kind it is.
template <class T, class Decode>
Result<std::optional<T>> read_record(const CertStore& store, const std::string& name,
                                     const char* file, Decode decode) {
    auto text = store.ReadRecord(name, file);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<T>{};
    Result<T> record = decode(std::string_view(**text));
    if (!record)
        return fail(join_path(store.entry_dir(name), file) + ": " + record.error().message);
    return std::optional<T>{std::move(*record)};
}

}  // namespace certnook::store
