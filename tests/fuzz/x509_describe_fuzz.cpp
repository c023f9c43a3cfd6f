// libFuzzer target: the certificate describer on any bytes as DER. A description is what
// info.json carries to clients, so it must be valid UTF-8 and a JSON object; a refusal says
// "x509: ".
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz_input.h"
#include "x509/description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto described = certnook::x509::describe_certificate(certnook::fuzz::as_text(data, size));
    if (!described) {
        if (!described.error().message.starts_with("x509: ")) std::abort();
        return 0;
    }
    if (!certnook::is_valid_utf8(*described)) std::abort();
    auto parsed = nlohmann::json::parse(*described, nullptr, false);
    if (!parsed.is_object()) std::abort();
    return 0;
}
