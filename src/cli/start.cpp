#include "cli/start.h"

#include <functional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/log_files.h"
#include "config/startup.h"
#include "log/log.h"
#include "platform/io.h"
#include "service/ticker.h"

namespace certnook::cli {
namespace {

struct CommandEntry {
    const char* word;
    std::function<void(const CommandContext&)> run;
};

}  // namespace

int Main(int argc, char** argv) {
    if (argc >= 2) {
        if (auto text = HelpOrVersion(argv[1])) {
            platform::write_stdout(*text);
            return 0;
        }
    }
    // The renewal ticker's grid counts from process start, before the configuration loads.
    service::StartAutoRefreshCertTicker();

    // Start-up, the same for every command word: configuration first (with the dialogue when
    // the file is missing), then the log files, then the command table.
    config::EnvConf env = config::InitRuntimeConf();
    auto read = config::ReadConfig(env);
    if (!read) log::fatal(read.error().message);
    const config::AppConfig app_config = std::move(*read);

    LogFiles logs = initLog();
    CommandContext ctx{app_config, std::vector<std::string>(argv, argv + argc), logs.out_fd,
                       logs.err_fd};

    if (ctx.args.size() < 2) runServiceForever(ctx);

    static const CommandEntry kTable[] = {
        {"block", [](const CommandContext& c) { runServiceForever(c); }},
        {"start", daemonStart},
        {"stop", daemonStop},
        {"status", daemonStatus},
        {"dump", dumpConfig},
        {"domains", showDomains},
        {"pubkey", showPubkey},
        {"apply", applyOnce},
        {"-s", daemonCommand},
    };
    const std::string& word = ctx.args[1];
    for (const auto& entry : kTable) {
        if (word == entry.word) {
            entry.run(ctx);
            return 0;
        }
    }
    log::fatalf("Unknown command: %s", word.c_str());
}

}  // namespace certnook::cli
