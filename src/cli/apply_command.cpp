#include "acme/apply.h"
#include "base/go_on.h"
#include "cli/commands.h"
#include "cli/issuance_interrupt.h"
#include "cli/store_choice.h"
#include "log/log.h"
#include "service/attempt_record.h"
#include "service/claimed_issuance.h"
#include "service/issuance_hooks.h"
#include "store/cert_store.h"

namespace certnook::cli {

void applyOnce(const CommandContext& ctx) {
    // Before the store or the issuance starts a thread.
    IssuanceInterrupt interrupt;
    if (ctx.args.size() < 3) log::fatal("Please enter domain name!");
    const std::string& name = ctx.args[2];
    if (name.empty()) log::fatal("No domain specified!");
    auto domain = ctx.config.FindDomain(name);
    if (!domain) log::fatalf("Domain not found: %s", name.c_str());
    auto opened = OpenStore(ctx.config);
    store::CertStore& store = *opened;
    // A dry run keeps nothing, not even its (staging) account.
    const bool dry_run = ctx.line.dry_run;
    acme::AccountCache accounts(dry_run ? std::nullopt
                                        : std::optional(acme::AccountFiles::InStore(store)));
    // A dry run stores nothing, so no hook hears of it.
    service::IssuanceHooks hooks(
        dry_run ? service::HookCommands{} : service::hook_commands_from_env(), store,
        service::IssuanceHooks::Mode::kWait);
    auto apply = [&](const config::Domain& d) {
        return acme::Apply(ctx.config, store, d, &accounts, dry_run);
    };
    GoOnScope until_interrupted(IssuanceInterrupt::check());
    // Beside instances on a shared store, one issues the entry and this one answers with it.
    auto outcome = dry_run ? apply(*domain)
                           : service::ClaimedIssuance(store, apply,
                                                      service::WhenHeld::kWaitForResult)(*domain);
    // Stopped by the user: no attempt to keep and no hook to run.
    IssuanceInterrupt::ExitIfInterrupted();
    if (!dry_run) service::KeepLastAttempt(store, domain->Name, outcome);
    if (auto applied = hooks.After(*domain, std::move(outcome)); !applied)
        log::fatal(applied.error().message);
}

}  // namespace certnook::cli
