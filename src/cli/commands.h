#pragma once
// One function per command word. Each either returns (exit status 0) or ends with a fatal log.
#include <functional>

#include "cli/context.h"

namespace certnook::cli {

void dumpConfig(const CommandContext& ctx);
void showDomains(const CommandContext& ctx);
void showPubkey(const CommandContext& ctx);
// Every configured entry's certificate, next renewal and last attempt, from the store.
void listEntries(const CommandContext& ctx);
void applyOnce(const CommandContext& ctx);
// Revokes the entry's certificate at the CA and, unless --no-renew, issues a new one.
void revokeCert(const CommandContext& ctx);
void storeCopy(const CommandContext& ctx);  // certnook store copy FROM TO
// certnook client add|set|add-key|remove-key|remove|list|export|import (cli/client_command.cpp).
void clientCommand(const CommandContext& ctx);
// Writes config.yml from options alone (never asks); refuses to replace one.
void initConfig(const CommandContext& ctx);

// Service words.
// `on_listening` runs once the API and the control socket listen, before any task starts.
[[noreturn]] void runServiceForever(const CommandContext& ctx,
                                    const std::function<void()>& on_listening = {});
void daemonStart(const CommandContext& ctx);
void daemonStatus(const CommandContext& ctx);
void daemonStop(const CommandContext& ctx);
void daemonCommand(const CommandContext& ctx);
// certnook as a Windows service: service install, uninstall or run (cli/windows_service.cpp).
void windowsService(const CommandContext& ctx);

}  // namespace certnook::cli
