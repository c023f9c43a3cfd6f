#include "cli/start.h"

#include <functional>
#include <string>
#include <vector>

#include "acme/client.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/log_files.h"
#include "cli/windows_service.h"
#include "config/startup.h"
#include "dns/provider_choice.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "service/ticker.h"

namespace certnook::cli {
namespace {

struct CommandEntry {
    const char* word;
    void (*run)(const CommandContext&);
    size_t max_args;    // arguments after the word
    bool needs_config;  // false: never starts the dialogue
    bool issues;        // takes --staging
};

void runService(const CommandContext& c) {
    runServiceForever(c);
}

constexpr size_t kAnyNumber = static_cast<size_t>(-1);

const CommandEntry kTable[] = {
    {"block", runService, 0, true, true},   {"start", daemonStart, 0, true, true},
    {"stop", daemonStop, 0, false, false},  {"status", daemonStatus, 0, false, false},
    {"dump", dumpConfig, 0, true, false},   {"domains", showDomains, 0, true, false},
    {"pubkey", showPubkey, 0, true, false}, {"apply", applyOnce, 1, true, true},
    {"-s", daemonCommand, 1, false, false}, {"init", initConfig, kAnyNumber, false, false},
    {"list", listEntries, 0, true, false},
    {"revoke", revokeCert, 1, true, true},
    {"store", storeCopy, 3, true, false},
    {"client", clientCommand, kAnyNumber, true, false},
    {"service", windowsService, 1, false, false},
};

// No word at all is the foreground service; an empty word is no command.
const CommandEntry* find_command(const std::vector<std::string>& args) {
    const std::string word = args.size() < 2 ? std::string("block") : args[1];
    for (const auto& entry : kTable)
        if (word == entry.word) return &entry;
    return nullptr;
}

}  // namespace

config::AppConfig LoadConfigOrExit() {
    config::EnvConf env = config::InitRuntimeConf();
    auto read = config::ReadConfig(env);
    if (!read) log::fatal(read.error().message);
    // An unknown value (a typo such as "cloudfare") still means Alibaba Cloud DNS, as it
    // always has; said once here rather than by every issuance.
    if (auto warning = dns::unknown_use_warning(read->Use); !warning.empty()) log::line(warning);
    return std::move(*read);
}

int Main(int argc, char** argv) {
    auto parsed = ParseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (!parsed) log::fatal(parsed.error().message);
    CommandLine& line = *parsed;
    const std::string word = line.args.size() > 1 ? line.args[1] : "";
    if (auto text = HelpOrVersion(word)) {
        platform::write_stdout(*text);
        return 0;
    }
    // The home folder holds everything a relative path names (configuration, store, logs, PID
    // file, socket); the background copy finds it in CERTNOOK_HOME.
    auto home = HomeFolder(line);
    if (!home) log::fatal(home.error().message);
    if (*home) {
        if (auto moved = platform::change_dir(**home); !moved) log::fatal(moved.error().message);
        platform::set_env("CERTNOOK_HOME", **home);
    }
    line.home = *home;
    TakeServiceSettings(line.args);
    // The renewal ticker's grid counts from process start, before the configuration loads.
    service::StartAutoRefreshCertTicker();

    const CommandEntry* command = find_command(line.args);
    if (!command) log::fatalf("Unknown command: %s", word.c_str());
    const size_t extra = line.args.size() > 2 ? line.args.size() - 2 : 0;
    if (command->max_args != kAnyNumber && extra > command->max_args)
        log::fatalf("Too many arguments for %s: %s", command->word,
                    line.args[2 + command->max_args].c_str());
    if (line.staging && !command->issues)
        log::fatalf("--staging goes with a command that issues (apply, revoke, block, start), not %s",
                    command->word);
    if (line.staging || line.dry_run) {
        // Set for the whole process and the background copy: every issuance goes there.
        const std::string url = acme::staging_directory_url_from_env();
        platform::set_env("CERTNOOK_ACME_DIRECTORY", url);
        log::line(line.dry_run ? "Dry run against the staging directory " + url +
                                     ": the whole issuance, but nothing is stored"
                               : "Staging: certificates come from the staging directory " + url +
                                     " and are not trusted by browsers");
    }

    // Configuration first (with the dialogue when the file is missing) for the commands that
    // use it, then the log files, then the command.
    config::AppConfig app_config;
    if (command->needs_config) app_config = LoadConfigOrExit();
    LogFiles logs = initLog();
    CommandContext ctx{app_config, line.args, logs.out_fd, logs.err_fd, line};
    command->run(ctx);
    return 0;
}

}  // namespace certnook::cli
