/*
 * Holds the checks the JSON records have in common, which the decoders call member by member. Each
 * helper returns an error instead of a default, so a decoder can stop at the first bad member.
 * Writers use record_time_writable to refuse a time before it reaches a file.
 */
#include "store/record_json.h"

#include "json/bounded_parse.h"
#include "platform/fs.h"
#include "x509/cert_time.h"

namespace certnook::store {

bool record_time_writable(std::chrono::sys_seconds t) {
    return t >= x509::kFirstWritable && t <= x509::kLastWritable;
}

Result<std::string> record_text(const nlohmann::json& doc, const char* name) {
    auto it = doc.find(name);
    // A member of another type, such as a number or null, gives the same error as a missing one.
    if (it == doc.end() || !it->is_string()) return fail(std::string("no text ") + name);
    return it->get<std::string>();
}

Result<std::chrono::sys_seconds> record_time(const nlohmann::json& doc, const char* name) {
    auto text = record_text(doc, name);
    if (!text) return std::unexpected(text.error());
    auto instant = x509::parse_rfc3339(*text);
    if (!instant) return fail(std::string(name) + " is not a time");
    return instant->seconds;
}

Result<nlohmann::json> parse_record(std::string_view content) {
    auto doc = json::parse_bounded(content, 2);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return fail("not a JSON object");
    return std::move(*doc);
}

Result<std::optional<std::string>> read_record_text(const std::string& path) {
    // Asked first so that a missing file gives nullopt, while a file that is there but cannot be
    // read stays an error.
    if (platform::path_state(path) == platform::PathState::kMissing)
        return std::optional<std::string>{};
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>{std::move(*text)};
}

}  // namespace certnook::store
