#include "cli/commands.h"
#include "config/json_form.h"
#include "log/log.h"
#include "platform/io.h"

namespace certnook::cli {

void dumpConfig(const CommandContext& ctx) {
    log::line(config::to_json(config::masked(ctx.config), 4));
}

void showDomains(const CommandContext& ctx) {
    log::line(config::domains_to_json(ctx.config.Domains, 4));
}

void showPubkey(const CommandContext& ctx) {
    // --raw: the bare key on standard output, for a file or a pipe.
    if (ctx.line.raw) {
        platform::write_stdout(ctx.config.Encrypt.PubKey + "\n");
        return;
    }
    log::line(ctx.config.Encrypt.PubKey);
}

}  // namespace certnook::cli
