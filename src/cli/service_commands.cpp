#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "acme/apply.h"
#include "acme/issuance_registry.h"
#include "acme/renewal_info_source.h"
#include "base/snapshot.h"
#include "cli/commands.h"
#include "cli/store_choice.h"
#include "cli/windows_service.h"
#include "clients/client_directory.h"
#include "clients/inventory.h"
#include "http/api_clients.h"
#include "http/http_settings.h"
#include "http/refresh_guard.h"
#include "http/server.h"
#include "http/store_entries.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "service/attempt_record.h"
#include "service/ca_limits.h"
#include "service/claimed_issuance.h"
#include "service/ca_renewal_info.h"
#include "service/config_reload.h"
#include "service/control_socket.h"
#include "service/daemon.h"
#include "service/failure_hold.h"
#include "service/files.h"
#include "service/issuance_hooks.h"
#include "service/monitoring_pages.h"
#include "service/rate_limit_backoff.h"
#include "service/renewal.h"
#include "service/service_metrics.h"
#include "service/service_mode.h"
#include "service/start_report.h"
#include "service/start_watch.h"
#include "service/store_renewal.h"
#include "service/ticker.h"
#include "store/cert_store.h"
#include "store/issuance_record.h"

namespace certnook::cli {
namespace {

// How long `start` watches the background copy come up; one still starting after that is
// reported as started. A healthy copy listens within milliseconds, so the bound matters only
// on a starved machine, where a short one took a copy that was about to fail for a started one.
constexpr std::chrono::milliseconds kStartBound{30000};
constexpr const char* kErrLog = "log/err.log";

}  // namespace

void runServiceForever(const CommandContext& ctx, const std::function<void()>& on_listening) {
    // Set before any task starts (runServiceForever never returns, so it stays valid); a SIGHUP
    // before then finds none and is only logged.
    static std::atomic<service::ConfigReload*> reloader{nullptr};
    // One service per folder, however started (block, start, the Windows service): a second
    // one would take over the control socket and, when it ends, remove the first one's files.
    if (auto alone = service::HoldServiceLock(); !alone) {
        log::fatal("Cannot lock " + std::string(service::kLockFile) + ": " + alone.error().message);
    } else if (!*alone) {
        auto dir = platform::current_dir();
        log::fatal("Daemon is already running." + (dir ? " (folder " + *dir + ")" : std::string()) +
                   " Stop it first.");
    }
    // First, before any other thread: the signals are taken by a watching thread from here on.
    platform::watch_service_signals([](platform::ServiceSignal signal, const char* name) {
        if (signal == platform::ServiceSignal::kReload) {
            log::linef("Received %s, reloading the configuration", name);
            // Its outcome is logged by the reload; SIGHUP has nobody to tell.
            if (auto* r = reloader.load())
                (void)r->Reload(name);
            else
                log::line("The service is still starting; nothing was reloaded");
            return;
        }
        log::linef("Received %s, stopping", name);
        service::onStop();
    });
    auto ticker = service::AutoRefreshCertTicker();
    if (!ticker) log::fatal(ticker.error().message);

    auto concurrency = service::renew_concurrency_from_env();
    if (!concurrency) log::fatal(concurrency.error().message);

    auto refresh = http::refresh_policy_from_env();
    if (!refresh) log::fatal(refresh.error().message);

    auto client_settings = http::client_settings_from_env();
    if (!client_settings) log::fatal(client_settings.error().message);

    // One store and one issuance registry for the whole service, shared by every task, so the
    // refresh route and the renewal loop never issue the same entry twice at once; one set of
    // ACME accounts and one rate-limit back-off for all issuances. runServiceForever never returns,
    // so these live as long as the process.
    // The configuration as one snapshot that a reload replaces: each request and each issuance
    // takes the one current when it begins.
    Snapshot<config::AppConfig> config(ctx.config);
    auto opened_store = OpenStore(ctx.config);
    store::CertStore& cert_store = *opened_store;
    acme::AccountCache accounts(acme::AccountFiles::InStore(cert_store));
    service::RateLimitBackoff backoff;
    service::IssuanceHooks hooks(service::hook_commands_from_env(), cert_store,
                                 service::IssuanceHooks::Mode::kBackground);
    // One model of the CA's limits for the renewal loop and the refresh route; on a shared
    // store the account's orders are counted across the cluster.
    service::SharedCaLimits ca_limits({}, service::store_order_ledger(cert_store));
    // The metrics and health pages' view of the loop (whose grid started one period before its
    // first tick) and of the issuances.
    const auto period = (*ticker)->period();
    const auto grid_start = std::chrono::system_clock::now() - period +
                            ((*ticker)->next_tick() - std::chrono::steady_clock::now());
    service::ServiceStatus status(grid_start, period);
    service::FailureHold failure_hold(cert_store,
                                      std::chrono::ceil<std::chrono::seconds>(period));
    auto configured = [&config] {
        return config.load()->Domains.value_or(std::vector<config::Domain>{});
    };
    // The API's clients as the store has them (followed while the service runs), and who of
    // them holds which certificate.
    clients::ClientDirectory client_directory(cert_store);
    clients::InventoryRecorder inventory(cert_store);
    auto current_clients = [&client_directory] { return client_directory.current(); };
    service::ServiceMetrics metrics({cert_store, backoff, status, configured, &inventory,
                                     current_clients, client_settings->stale_after});
    // On a store shared with other instances an issuance runs under the entry's claim; a
    // refresh of an entry another instance issues waits for its result.
    acme::IssuanceRegistry issuance(service::HoldOffRateLimited(
        service::MeasuredIssuance(
            service::ClaimedIssuance(
                cert_store,
                [&config, &cert_store, &accounts, &hooks, &ca_limits,
                 &failure_hold](const config::Domain& domain) {
                    // Under the entry's claim: the one instance that orders counts the order,
                    // once the checks before it passed.
                    auto outcome = acme::Apply(*config.load(), cert_store, domain, &accounts,
                                               false, [&ca_limits] {
                                                   ca_limits.Placed(
                                                       std::chrono::floor<std::chrono::seconds>(
                                                           std::chrono::system_clock::now()));
                                               });
                    service::KeepLastAttempt(cert_store, domain.Name, outcome);
                    failure_hold.Ended(domain.Name, outcome,
                                       std::chrono::floor<std::chrono::seconds>(
                                           std::chrono::system_clock::now()));
                    return hooks.After(domain, std::move(outcome));
                },
                service::WhenHeld::kWaitForResult),
            metrics),
        backoff));
    service::RestoreRateLimitHolds(ctx.config.Domains, cert_store, backoff,
                                   std::chrono::system_clock::now());
    service::ReportDueEntries(ctx.config.Domains, cert_store,
                              std::chrono::system_clock::now() +
                                  ((*ticker)->next_tick() - std::chrono::steady_clock::now()));
    // The renewal loop leaves an entry another instance issues to it: the instances share
    // the due entries.
    auto renewal = service::StoreRenewalDeps(
        cert_store, [&issuance](const config::Domain& domain) { return issuance.Issue(domain); });
    service::ClaimRenewals(renewal, cert_store);
    // Asking the CA never holds a look past half its period.
    renewal.ca_ask_budget = std::min<std::chrono::seconds>(
        renewal.ca_ask_budget,
        std::chrono::duration_cast<std::chrono::seconds>((*ticker)->period()) / 2);
    // Without a client for the CA's renewal information the lifetime rule decides alone.
    renewal.status = &status;
    renewal.limits = &ca_limits;
    auto renewal_info = acme::RenewalInfoSource::FromEnv();
    if (renewal_info)
        renewal.renewal_info = service::CaRenewalInfo(cert_store, **renewal_info);
    else
        log::line("[INFO] renewal information of the CA is not asked for: " +
                  renewal_info.error().message);

    // Both listeners are bound before any task runs, and the control socket (which `start`
    // watches for) only after the API: a service that cannot serve its API ends here with
    // the reason, instead of running on without it while `start` and `status` call it healthy.
    auto http_settings = http::http_settings_from_env();
    if (!http_settings) log::fatal(http_settings.error().message);
    auto metrics_address = http::metrics_address_from_env();
    if (!metrics_address) log::fatal(metrics_address.error().message);
    const int port = http_settings->port;
    const http::HttpSettings limits = *http_settings;
    log::linef("Start http server, Listen %d", port);
    http::RefreshGuard guard{*refresh, [&cert_store](const std::string& name) {
                                 return store::ReadIssuances(cert_store, name);
                             }};
    // A refresh is planned as the renewal loop plans the entry: a renewal of its names when it
    // has a certificate.
    auto planned = [&cert_store](const config::Domain& domain) {
        return service::PlannedOrder{domain.Host.value_or(std::vector<std::string>{}),
                                     cert_store.HasFile(domain.Name, store::kChainFile), false};
    };
    auto seconds_now = [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    };
    // Its order is counted when it is placed (ca_limits.Placed above).
    guard.limits_held = [&ca_limits, planned, seconds_now](const config::Domain& domain) {
        ca_limits.Refresh(seconds_now());
        return ca_limits.blocked_until(planned(domain), seconds_now());
    };
    guard.limits_ended = [&ca_limits, planned, seconds_now](const config::Domain& domain,
                                                            const Status& outcome) {
        ca_limits.ended(planned(domain), outcome, seconds_now());
    };
    // A failed issuance is tried again by a refresh no sooner than by the renewal loop.
    guard.failure_held = [&failure_hold, seconds_now](const std::string& name) {
        return failure_hold.HeldUntil(name, seconds_now());
    };
    if (http::clients_mode(*client_settings, ctx.config) == http::ClientsMode::kOptional)
        log::line(http::optional_mode_warning());
    else
        log::line("API clients are required: unsigned requests are refused (401)");
    http::ApiClients api_clients{*client_settings, current_clients, &inventory};
    http::ApiServer api(config.load(), http::cached_entry_reader(cert_store), issuance,
                        std::move(guard), std::move(*http_settings), std::move(api_clients));
    api.OnAnswered([&metrics](std::string_view route, int code, bool failed,
                              std::string_view client) {
        metrics.ApiAnswered(route, code, failed, client);
    });
    if (auto started = api.Start(); !started) {
        log::line("[ERROR] " + started.error().message);
        log::fatalf("The API cannot listen on port %d; the service stops", port);
    }
    auto monitoring = service::StartMonitoring(metrics, limits, *metrics_address);
    if (!monitoring) log::fatal("[ERROR] " + monitoring.error().message + "; the service stops");
    log::line("Start listen command");
    auto listener = service::ListenControlSocket();
    if (!listener) log::fatal("Failed to listen on socket: " + listener.error().message);
    if (on_listening) on_listening();

    // A reload puts the new file in place, gives the API its key, and has the renewal loop look
    // at once, so that new entries do not wait for the next tick.
    service::ConfigReload reload(
        config::InitRuntimeConf(), config,
        [&api, ticker = *ticker](const std::shared_ptr<const config::AppConfig>& next) {
            api.Reconfigure(next);
            ticker->Wake();
        });
    reloader.store(&reload);

    service::ServiceTasks tasks;
    tasks.control_socket = [fd = *listener, &reload] {
        service::ServeControlSocket(
            fd, {.reload = [&reload] { return reload.Reload("reload command"); }});
    };
    // The engine serves on threads of its own for as long as the process runs.
    tasks.http_server = nullptr;
    tasks.renewal_loop = [ticker = *ticker, &config, &renewal, workers = *concurrency] {
        service::AutoRefreshCert(
            *ticker,
            [&config] {
                auto now = config.load();
                return std::shared_ptr<const std::optional<std::vector<config::Domain>>>(
                    now, &now->Domains);
            },
            renewal, workers);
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
    auto launch =
        service::BuildLaunchRecord(*exe, BackgroundArguments(ctx.line), platform::environment(),
                                   ctx.out_log_fd, ctx.err_log_fd);
    // With a home folder the copy works there (CERTNOOK_HOME is in its environment).
    if (ctx.line.home) launch.working_dir = *ctx.line.home;
    // A service without a PID file (`block`) holds the folder's lock all the same. A lock that
    // cannot be tried is left to the copy, which says why.
    if (service::ServiceLockHeld(launch.working_dir + "/" + service::kLockFile).value_or(false)) {
        log::line("Daemon is already running.");
        return;
    }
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
    // Exit status as LSB init scripts give it: 0 running, 3 not running, 1 unknown.
    const auto state = service::run_state();
    auto dir = platform::current_dir();
    const std::string where = dir ? " (folder " + *dir + ")" : "";
    // On Windows the registered service's own state follows, when there is one.
    const auto registered = WindowsServiceStatus(dir ? *dir : "");
    switch (state) {
        case service::RunState::kRunning:
            log::line("Daemon is running." + where);
            if (registered) log::line(registered->text);
            return;
        case service::RunState::kNotRunning:
            log::line("Daemon is not running." + where);
            if (registered) log::line(registered->text);
            if (registered && registered->runs_here) return;
            platform::exit_now(3);
        case service::RunState::kUnknown:
            if (registered) log::line(registered->text);
            log::fatal("Cannot tell whether the daemon runs: its PID file cannot be read" + where);
    }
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
