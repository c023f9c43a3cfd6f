// libFuzzer target: the JSON writer on arbitrary bytes. The input is read as a tree of values
// (objects, arrays, strings of any bytes, numbers); whatever the bytes, the text written is
// valid UTF-8, parses back to the same tree (invalid UTF-8 as U+FFFD), and holds no raw "<",
// ">", "&", U+2028 or U+2029.
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz_input.h"
#include "json/writer.h"

namespace {

using certnook::fuzz::Input;
using certnook::json::Writer;
using nlohmann::json;

// What a reader must get back for `s`: each byte that starts no valid sequence is U+FFFD.
std::string expected_text(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = certnook::utf8_at(s, i).length;
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

json write_value(Input& in, Writer& w, int depth) {
    uint8_t op = in.byte();
    if (depth > 24) op = 2;
    switch (op % 7) {
        case 0: {
            json j = json::object();
            w.begin_object();
            for (int n = in.byte() % 5; n > 0; --n) {
                std::string key = in.text();
                w.key(key);
                j[expected_text(key)] = write_value(in, w, depth + 1);
            }
            w.end_object();
            return j;
        }
        case 1: {
            json j = json::array();
            w.begin_array();
            for (int n = in.byte() % 5; n > 0; --n) j.push_back(write_value(in, w, depth + 1));
            w.end_array();
            return j;
        }
        case 2: {
            std::string s = in.text();
            w.string(s);
            return expected_text(s);
        }
        case 3: {
            long long v = 0;
            for (int i = 0; i < 8; ++i) v = static_cast<long long>((static_cast<unsigned long long>(v) << 8) | in.byte());
            w.integer(v);
            return v;
        }
        case 4: {
            bool b = in.byte() & 1;
            w.boolean(b);
            return b;
        }
        case 5: {
            w.null();
            return nullptr;
        }
        default: {
            if (in.byte() & 1) {
                w.string_list(std::nullopt);
                return nullptr;
            }
            std::vector<std::string> list;
            json j = json::array();
            for (int n = in.byte() % 4; n > 0; --n) {
                list.push_back(in.text());
                j.push_back(expected_text(list.back()));
            }
            w.string_list(list);
            return j;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Writer w(in.byte() & 1 ? 4 : 0);
    json want = write_value(in, w, 0);
    const std::string& text = w.str();
    if (!certnook::is_valid_utf8(text)) std::abort();
    if (text.find_first_of("<>&") != std::string::npos) std::abort();
    if (text.find("\xE2\x80\xA8") != std::string::npos || text.find("\xE2\x80\xA9") != std::string::npos)
        std::abort();
    json got = json::parse(text, nullptr, false);
    if (got.is_discarded() || got != want) std::abort();
    // append_string alone, on the whole input.
    std::string quoted = certnook::json::quote(certnook::fuzz::as_text(data, size));
    json back = json::parse(quoted, nullptr, false);
    if (!back.is_string() || back.get<std::string>() != expected_text(certnook::fuzz::as_text(data, size)))
        std::abort();
    return 0;
}
