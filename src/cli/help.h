#pragma once
// `help`, `-h`, `--help` and `version`: answered before start-up, so neither the dialogue nor
// the log directory gets in the way of a first look at the program.
#include <optional>
#include <string>

namespace certnook::cli {

// The text for these words (to standard output, exit status 0), or nullopt for any other.
std::optional<std::string> HelpOrVersion(const std::string& word);

std::string HelpText();
std::string VersionText();

}  // namespace certnook::cli
