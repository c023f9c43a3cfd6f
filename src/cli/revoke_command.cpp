/*
 * Revokes the certificate stored for one entry and, unless --no-renew is given, issues a new one
 * straight away. The arguments are checked before the store is opened, and a failed revocation
 * ends the command before any issuance. From then on a failure or a stop signal leaves the old
 * certificate revoked.
 */
#include "acme/apply.h"
#include "acme/revocation.h"
#include "base/go_on.h"
#include "cli/commands.h"
#include "cli/issuance_interrupt.h"
#include "cli/store_choice.h"
#include "log/log.h"
#include "service/attempt_record.h"
#include "service/issuance_hooks.h"
#include "store/cert_store.h"

namespace certnook::cli {

void revokeCert(const CommandContext& ctx) {
    // args holds the program, the command word and the entry's name, hence at least 3.
    if (ctx.args.size() < 3 || ctx.args[2].empty())
        log::fatal("Please enter the name of the entry whose certificate to revoke!");
    const std::string& name = ctx.args[2];
    const std::string reason = ctx.line.reason.value_or("unspecified");
    if (!acme::revocation_reason_code(reason))
        log::fatalf("Unknown revocation reason: %s (one of %s)", reason.c_str(),
                    acme::revocation_reason_names().c_str());
    auto domain = ctx.config.FindDomain(name);
    if (!domain) log::fatalf("Domain not found: %s", name.c_str());
    // Before the store or the issuance starts a thread.
    IssuanceInterrupt interrupt;
    auto opened = OpenStore(ctx.config);
    store::CertStore& store = *opened;
    if (auto revoked = acme::RevokeStored(store, *domain, reason); !revoked)
        log::fatal(revoked.error().message);
    if (ctx.line.no_renew) {
        log::linef("%s keeps its revoked certificate until it is issued again (--no-renew)",
                   name.c_str());
        return;
    }
    acme::AccountCache accounts(acme::AccountFiles::InStore(store));
    service::IssuanceHooks hooks(service::hook_commands_from_env(), store,
                                 service::IssuanceHooks::Mode::kWait);
    // A stop signal that came during the revocation is still in stopped_by, so the issuance fails
    // at its first check.
    GoOnScope until_interrupted(IssuanceInterrupt::check());
    auto outcome = acme::Apply(ctx.config, store, *domain, &accounts);
    // Recorded like any issuance, for list and for a restarted service's rate-limit hold.
    service::KeepLastAttempt(store, domain->Name, outcome);
    // Does not return after a stop signal, so the attempt has to be recorded before it, and the
    // hooks below are then skipped.
    IssuanceInterrupt::ExitIfInterrupted();
    // Moves the outcome away, so nothing after this may read it.
    if (auto applied = hooks.After(*domain, std::move(outcome)); !applied)
        log::fatal("the certificate is revoked, but no new one was issued: " +
                   applied.error().message);
}

}  // namespace certnook::cli
