/*
 * Reads provider answers with a type check before each access, so an unexpected shape gives an
 * empty value instead of nlohmann's type exception. The scalar readers return copies, while the
 * container readers return references into the JSON they are given, so that JSON must outlive the
 * result.
 */
#include "dns/json_fields.h"

#include "base/strings.h"

namespace certnook::dns {

std::string text_field(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Record ids are unsigned 64-bit: read them without a signed detour.
    if (it->is_number_unsigned()) return std::to_string(it->get<unsigned long long>());
    // Only signed integers get this far; a fraction, boolean, null or container falls through to
    // empty text.
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return {};
}

long long number_field(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_string()) {
        long long v = 0;
        if (parse_int64(it->get<std::string>(), v)) return v;
    }
    return 0;
}

const nlohmann::json& array_field(const nlohmann::json& obj, const char* key) {
    // Static, because a reference to a local empty value would dangle after the return.
    static const nlohmann::json kEmpty = nlohmann::json::array();
    if (!obj.is_object()) return kEmpty;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return kEmpty;
    return *it;
}

const nlohmann::json& object_field(const nlohmann::json& obj, const char* key) {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    if (!obj.is_object()) return kEmpty;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_object()) return kEmpty;
    return *it;
}

// A missing outer object becomes the empty object, whose inner lookup then gives the empty array,
// so callers can loop without checks.
const nlohmann::json& list_at(const nlohmann::json& obj, const char* outer, const char* inner) {
    return array_field(object_field(obj, outer), inner);
}

}  // namespace certnook::dns
