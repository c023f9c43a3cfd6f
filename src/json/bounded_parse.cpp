#include "json/bounded_parse.h"

#include "base/strings.h"

namespace certnook::json {
namespace {

// The deepest nesting of arrays and objects, counted outside strings; stops past `limit`.
size_t nesting_depth(std::string_view text, size_t limit) {
    size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

Result<nlohmann::json> parse_bounded(std::string_view text, size_t max_depth) {
    if (nesting_depth(text, max_depth) > max_depth)
        return fail(strprintf("JSON nested deeper than %zu levels", max_depth));
    nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return fail("not JSON");
    return j;
}

}  // namespace certnook::json
