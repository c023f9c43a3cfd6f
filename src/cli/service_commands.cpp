#include <chrono>
#include <string>

#include "acme/apply.h"
#include "acme/issuance_registry.h"
#include "cli/commands.h"
#include "http/refresh_guard.h"
#include "http/server.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "service/control_socket.h"
#include "service/daemon.h"
#include "service/files.h"
#include "service/rate_limit_backoff.h"
#include "service/renewal.h"
#include "service/service_mode.h"
#include "service/start_report.h"
#include "service/start_watch.h"
#include "service/store_renewal.h"
#include "service/ticker.h"
#include "store/cert_store.h"

namespace certnook::cli {
namespace {

// How long `start` watches the background copy come up; one still starting after that is
// reported as started. A healthy copy listens within milliseconds, so the bound matters only
// on a starved machine, where a short one took a copy that was about to fail for a started one.
constexpr std::chrono::milliseconds kStartBound{30000};
constexpr const char* kErrLog = "log/err.log";

}  // namespace

void runServiceForever(const CommandContext& ctx) {
    auto ticker = service::AutoRefreshCertTicker();
    if (!ticker) log::fatal(ticker.error().message);

    auto refresh = http::refresh_policy_from_env();
    if (!refresh) log::fatal(refresh.error().message);

    // One store and one issuance registry for the whole service, shared by every task, so the
    // refresh route and the renewal loop never issue the same entry twice at once; one set of
    // ACME accounts and one rate-limit back-off for all issuances. runServiceForever never returns,
    // so these live as long as the process.
    const config::AppConfig& config = ctx.config;
    store::CertStore cert_store(config.CertDir);
    acme::AccountCache accounts;
    service::RateLimitBackoff backoff;
    acme::IssuanceRegistry issuance(service::HoldOffRateLimited(
        [&config, &cert_store, &accounts](const config::Domain& domain) {
            return acme::Apply(config, cert_store, domain, &accounts);
        },
        backoff));
    service::ReportDueEntries(config.Domains, cert_store,
                              std::chrono::system_clock::now() +
                                  ((*ticker)->next_tick() - std::chrono::steady_clock::now()));
    auto renewal = service::StoreRenewalDeps(
        cert_store, [&issuance](const config::Domain& domain) { return issuance.Issue(domain); });

    service::ServiceTasks tasks;
    tasks.control_socket = [] {
        if (auto served = service::InitSocket(); !served) log::fatal(served.error().message);
    };
    tasks.http_server = [&config, &cert_store, &issuance, refresh = *refresh] {
        if (auto served = http::InitHttpServer(config, cert_store, issuance, refresh); !served)
            log::line("[ERROR] " + served.error().message);
    };
    tasks.renewal_loop = [ticker = *ticker, &config, &renewal] {
        service::AutoRefreshCert(*ticker, config.Domains, renewal);
    };
    service::RunServiceTasks(tasks);
}

void daemonStart(const CommandContext& ctx) {
    std::string mark = platform::get_env("GO_DAEMON").value_or("");
    log::line("Run Daemon, DAEMON Is " + mark);
    if (service::is_background_mark(mark.c_str())) runServiceForever(ctx);

    if (service::isRunning()) {
        log::line("Daemon is already running.");
        return;
    }
    auto exe = platform::executable_path();
    if (!exe) log::fatalf("Failed to get executable path: %s", exe.error().message.c_str());
    auto launch = service::BuildLaunchRecord(*exe, ctx.args, platform::environment(),
                                             ctx.out_log_fd, ctx.err_log_fd);
    log::line("Starting daemon...");
    const long long err_log_size = platform::file_size(kErrLog);
    const long long spawned_at = platform::wall_clock_ns();
    auto pid = platform::spawn_process(launch);
    if (!pid) log::fatalf("Failed to start daemon: %s", pid.error().message.c_str());
    if (auto written = platform::write_file(service::kPidFile, std::to_string(*pid), 0644);
        !written) {
        log::fatalf("Failed to write PID file: %s", written.error().message.c_str());
    }
    auto outcome = service::WaitForBackgroundCopy(
        *pid, launch.working_dir + "/" + service::kSocketFile, spawned_at, kStartBound);
    if (outcome == service::StartOutcome::kEnded) {
        // The recorded ID names no service any more; left behind it could later name an
        // unrelated process and make `status` say running.
        platform::remove_file(service::kPidFile);
        auto text = platform::read_file(kErrLog);
        log::fatal("Daemon failed to start, see log/err.log" +
                   (text ? "\n" + service::TailFrom(*text, err_log_size, 8) : std::string()));
    }
    log::linef("Daemon started with PID: %lld", *pid);
    platform::exit_now(0);
}

void daemonStatus(const CommandContext&) {
    log::line(service::isRunning() ? "Daemon is running." : "Daemon is not running.");
}

void daemonStop(const CommandContext&) {
    if (auto sent = service::SendCommand("stop"); !sent) log::fatal(sent.error().message);
}

void daemonCommand(const CommandContext& ctx) {
    log::line("Sending command...");
    if (ctx.args.size() < 3) log::fatal("Please enter a command word to send!");
    if (auto sent = service::SendCommand(ctx.args[2]); !sent) log::fatal(sent.error().message);
}

}  // namespace certnook::cli
