#pragma once
// One function per command word. Each either returns (exit status 0) or ends with a fatal log.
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
// Writes config.yml from options alone (never asks); refuses to replace one.
void initConfig(const CommandContext& ctx);

// Service words.
[[noreturn]] void runServiceForever(const CommandContext& ctx);
void daemonStart(const CommandContext& ctx);
void daemonStatus(const CommandContext& ctx);
void daemonStop(const CommandContext& ctx);
void daemonCommand(const CommandContext& ctx);

}  // namespace certnook::cli
