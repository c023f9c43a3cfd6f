// libFuzzer target: the configuration reader on any bytes. It must return (a record or an
// error), never hang or crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/yaml_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = certnook::config::parse_config_yaml(
        std::string_view(reinterpret_cast<const char*>(data), size));
    (void)parsed;
    return 0;
}
