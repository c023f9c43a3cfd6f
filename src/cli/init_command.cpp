/*
 * Carries out `certnook init`: parses the options after the command word, then writes the
 * configuration file or prints the usage, ending with a fatal log on bad options or a failed
 * write.
 */
#include "cli/commands.h"
#include "config/init_options.h"
#include "config/startup.h"
#include "log/log.h"
#include "platform/io.h"

namespace certnook::cli {

void initConfig(const CommandContext& ctx) {
    // Skips the program name and the command word, so `args` must hold at least those two; with
    // fewer, the start would lie past the end.
    const std::vector<std::string> options(ctx.args.begin() + 2, ctx.args.end());
    auto made = config::ParseInitOptions(options);
    if (!made) log::fatal(made.error().message);
    if (made->Use == "help") {
        platform::write_stdout(config::InitUsage());
        return;
    }
    const config::EnvConf env = config::InitRuntimeConf();
    if (auto written = config::WriteNewConfig(env.ConfFile, *made); !written)
        log::fatal(written.error().message);
    const size_t entries = made->Domains ? made->Domains->size() : 0;
    log::linef("%s written (mode 0600: it holds secrets), %zu entr%s, a fresh API key pair",
               env.ConfFile.c_str(), entries, entries == 1 ? "y" : "ies");
    if (entries == 1) {
        const std::string& name = made->Domains->front().Name;
        log::linef("next: `certnook apply --dry-run %s` tries it, `certnook apply %s` issues it",
                   name.c_str(), name.c_str());
    }
}

}  // namespace certnook::cli
