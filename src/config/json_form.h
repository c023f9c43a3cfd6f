#pragma once
// The JSON forms of the configuration records: keys are the field names, in field order.
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "json/writer.h"

namespace certnook::config {

// `indent` 0 writes compactly, otherwise nested levels are indented by that many spaces.
std::string to_json(const AppConfig& config, int indent);
std::string domains_to_json(const std::optional<std::vector<Domain>>& domains, int indent);
void write_domains(json::Writer& w, const std::optional<std::vector<Domain>>& domains);

// A copy with every secret value replaced by the mask shown by `dump`.
inline constexpr const char* kSecretMask = "******";
AppConfig masked(const AppConfig& config);

}  // namespace certnook::config
