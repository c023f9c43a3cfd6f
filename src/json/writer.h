#pragma once
// The JSON forms this system writes (config dumps, info.json, API answers): members in the
// order they are written, compact or indented by four spaces, strings escaped HTML-safe
// ("<", ">", "&", U+2028, U+2029 as \u escapes) with invalid UTF-8 replaced by U+FFFD.
// nlohmann-json parses our input; its output forms differ from these, so writing is ours.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace certnook::json {

// Appends `text` as a quoted JSON string.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

class Writer {
  public:
    // indent 0 writes compactly; otherwise each level is indented by `indent` spaces.
    explicit Writer(int indent = 0) : indent_(indent) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& string(std::string_view value);
    Writer& integer(long long value);
    Writer& boolean(bool value);
    Writer& null();
    // A number already in JSON form, such as a big decimal integer.
    Writer& raw_number(std::string_view digits);
    // A complete JSON value written as it stands (compact writers only).
    Writer& raw(std::string_view json);

    // Lists whose absence matters: nullopt is null, an empty list is [].
    Writer& string_list(const std::optional<std::vector<std::string>>& values);

    // Shorthands for one member.
    Writer& member(std::string_view name, std::string_view value) {
        return key(name).string(value);
    }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void before_value();
    void newline();

    struct Level {
        bool is_object;
        int count;
    };
    int indent_;
    std::string out_;
    std::vector<Level> stack_;
    bool after_key_ = false;
};

}  // namespace certnook::json
