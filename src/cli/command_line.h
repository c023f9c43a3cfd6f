#pragma once
// The command line split into the options that apply to every command and the command itself.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace certnook::cli {

struct CommandLine {
    std::optional<std::string> home;  // -C DIR, given before the command word
    bool staging = false;             // --staging, anywhere after the program name
    bool dry_run = false;             // --dry-run (apply only)
    bool raw = false;                 // --raw (pubkey only)
    bool json = false;                // --json (list and client list only)
    std::optional<std::string> reason;  // --reason R (revoke only)
    bool no_renew = false;              // --no-renew (revoke only)
    std::vector<std::string> args;    // program name, command word, its arguments
};

// Splits `argv` (program name first). Options after "--" are taken as arguments. An -C without a
// folder, or an option the command does not take, is an error.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& argv);

// The arguments the background copy is started with: `line`'s command without -C (the copy
// gets the folder through CERTNOOK_HOME), --staging kept.
std::vector<std::string> BackgroundArguments(const CommandLine& line);

// The folder named by -C or else by CERTNOOK_HOME, made absolute; nullopt when neither is set.
// An error when it is not an existing folder.
Result<std::optional<std::string>> HomeFolder(const CommandLine& line);

}  // namespace certnook::cli
