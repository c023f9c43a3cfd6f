/*
 * Reads settings from the environment, either directly or through a file that a second variable
 * names. env_or_file does the lookup, and the typed readers parse the text it returns. They differ
 * in how they treat bad text: env_int gives nullopt, while env_bounded_int reports an error.
 */
#include "config/env_lookup.h"

#include <cerrno>

#include "base/strings.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace certnook::config {

std::optional<std::string> env_or_file(const std::string& name) {
    // A variable that is set but empty counts as unset, and the lookup goes on to the file form.
    if (auto v = platform::get_env(name.c_str()); v && !v->empty()) return v;
    std::string file_var = name + "_FILE";
    auto file = platform::get_env(file_var.c_str());
    if (!file || file->empty()) return std::nullopt;
    auto content = platform::read_file(*file);
    if (!content) {
        log::linef("Failed to read the file %s (defined by env var %s): %s", file->c_str(),
                   file_var.c_str(), content.error().message.c_str());
        return std::nullopt;
    }
    std::string value = std::move(*content);
    // One line feed goes, no more: "abc\n\n" becomes "abc\n".
    if (!value.empty() && value.back() == '\n') value.pop_back();  // a CR before it stays
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<long long> env_int(const std::string& name) {
    auto text = env_or_file(name);
    long long value = 0;
    if (!text || !parse_int64(*text, value)) return std::nullopt;
    return value;
}

Result<long long> env_bounded_int(const char* name, long long low, long long high,
                                  long long fallback, const char* unit) {
    auto text = env_or_file(name);
    // The fallback is returned as it is, without a check against low and high.
    if (!text) return fallback;
    long long value = 0;
    if (!parse_int64(*text, value) || value < low || value > high)
        return fail(strprintf("Invalid %s: %s (want a whole number%s, %lld to %lld)", name,
                              text->c_str(), unit, low, high));
    return value;
}

bool env_bool(const std::string& name) {
    auto text = env_or_file(name);
    return text && parse_bool_word(*text);
}

}  // namespace certnook::config
