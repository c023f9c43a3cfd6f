// libFuzzer target: the certificate describer on any bytes as DER. A description is what
// info.json carries to clients, so it must be valid UTF-8 and a JSON object; a refusal says
// "x509: ".
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz_input.h"
#include "x509/description.h"

namespace {

// The text with every run of digits outside strings cut to 15: big integers (the
// modulus, written in decimal) are valid JSON, but overflow nlohmann's double.
std::string with_short_numbers(const std::string& text) {
    std::string out;
    bool in_string = false;
    size_t digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size())
                out += text[++i];
            else if (c == '"')
                in_string = false;
            continue;
        }
        in_string = c == '"';
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits <= 15) out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto described = certnook::x509::describe_certificate(certnook::fuzz::as_text(data, size));
    if (!described) {
        if (!described.error().message.starts_with("x509: ")) std::abort();
        return 0;
    }
    if (!certnook::is_valid_utf8(*described)) std::abort();
    try {
        if (!nlohmann::json::parse(with_short_numbers(*described)).is_object()) std::abort();
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "description is not JSON: %s\n%s\n", e.what(), described->c_str());
        std::abort();
    }
    return 0;
}
