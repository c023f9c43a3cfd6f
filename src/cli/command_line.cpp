/*
 * Turns the raw arguments into a CommandLine and works out the home folder. ParseCommandLine lifts
 * the options it knows into fields and leaves the rest in `args`, in order, with the program name
 * at index 0 and the command word at index 1. HomeFolder later reads `home` from that result, and
 * BackgroundArguments rebuilds an argument list from it. Failures come back as error results;
 * nothing is printed here.
 */
#include "cli/command_line.h"

#include "platform/env.h"
#include "platform/fs.h"

namespace certnook::cli {
namespace {

bool is_absolute(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    return path.size() >= 2 && path[1] == ':';  // a Windows drive
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& argv) {
    CommandLine line;
    if (argv.empty()) return line;
    line.args.push_back(argv[0]);
    size_t i = 1;
    if (i < argv.size() && argv[i] == "-C") {
        if (i + 1 >= argv.size() || argv[i + 1].empty()) return fail("-C needs a folder");
        line.home = argv[i + 1];
        i += 2;
    }
    // Set by the first "--", which is itself dropped; from there on even "--staging" lands in
    // `args`.
    bool options_end = false;
    for (; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // `-s WORD` sends WORD as it is, whatever it looks like.
        const bool word_of_s = line.args.size() == 2 && line.args[1] == "-s";
        if (!options_end && !word_of_s) {
            if (a == "--") {
                options_end = true;
                continue;
            }
            if (a == "--staging") {
                line.staging = true;
                continue;
            }
            if (a == "--dry-run") {
                line.dry_run = true;
                continue;
            }
            if (a == "--raw") {
                line.raw = true;
                continue;
            }
            if (a == "--json") {
                line.json = true;
                continue;
            }
            if (a == "--reason") {
                if (i + 1 >= argv.size()) return fail("--reason needs a reason");
                // Takes the next argument whatever it looks like: `--reason --raw` gives the
                // reason "--raw" and leaves `raw` false.
                line.reason = argv[++i];
                continue;
            }
            if (a == "--no-renew") {
                line.no_renew = true;
                continue;
            }
            if (a == "-C") return fail("-C goes before the command");
        }
        // Options not known here pass through as arguments, which is how `init` receives its own.
        line.args.push_back(a);
    }
    // Checked after the loop because an option may stand before the command word, as in `certnook
    // --dry-run apply NAME`.
    const std::string word = line.args.size() > 1 ? line.args[1] : "";
    if (line.dry_run && word != "apply") return fail("--dry-run goes with apply only");
    if (line.raw && word != "pubkey") return fail("--raw goes with pubkey only");
    if (line.json && word != "list" && word != "client")
        return fail("--json goes with list and client list only");
    if (line.reason && word != "revoke") return fail("--reason goes with revoke only");
    if (line.no_renew && word != "revoke") return fail("--no-renew goes with revoke only");
    return line;
}

std::vector<std::string> BackgroundArguments(const CommandLine& line) {
    std::vector<std::string> args = line.args;
    if (line.staging) args.push_back("--staging");
    return args;
}

Result<std::optional<std::string>> HomeFolder(const CommandLine& line) {
    std::optional<std::string> home = line.home;
    const char* source = "-C";
    if (!home) {
        home = platform::get_env("CERTNOOK_HOME");
        source = "CERTNOOK_HOME";
        // An empty variable counts as unset, whereas an empty folder after -C is an error.
        if (home && home->empty()) home.reset();
    }
    if (!home) return std::optional<std::string>();
    if (!platform::is_directory(*home))
        return fail(std::string(source) + " names " + *home + ", which is not a folder");
    if (is_absolute(*home)) return home;
    auto cwd = platform::current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    return std::optional<std::string>(*cwd + "/" + *home);
}

}  // namespace certnook::cli
