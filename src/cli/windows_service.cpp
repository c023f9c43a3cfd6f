#include "cli/windows_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/start.h"
#include "config/startup.h"
#include "log/log.h"
#include "platform/command_quote.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/service_process.h"
#include "platform/service_registry.h"
#include "service/control_socket.h"
#include "service/daemon.h"
#include "service/files.h"

namespace certnook::cli {
namespace {

constexpr const char* kDisplayName = "certnook certificates";
// How long uninstall waits for a running service to stop; a stop takes milliseconds.
constexpr std::chrono::seconds kStopWait{30};

bool is_service_run(const std::vector<std::string>& args) {
    return args.size() == 3 && args[1] == "service" && args[2] == "run";
}

[[noreturn]] void fail_with(const char* what, const Error& error) {
    if (error.kind == "access-denied")
        log::fatalf(
            "%s needs an administrator: run it from a console opened with \"Run as "
            "administrator\" (%s)",
            what, error.message.c_str());
    log::fatalf("%s failed: %s", what, error.message.c_str());
}

// Windows compares folder names without regard to letter case or a closing separator.
std::string folder_key(std::string path) {
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    for (char& c : path) {
        if (c == '/') c = '\\';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return path;
}

// `path` as the service, working in `folder`, finds it.
std::string in_folder(const std::string& folder, const std::string& path) {
    const bool absolute =
        path.starts_with('/') || path.starts_with('\\') || (path.size() > 1 && path[1] == ':');
    return absolute ? path : folder + "\\" + path;
}

void install(const CommandContext& ctx) {
    auto exe = platform::executable_path();
    if (!exe) log::fatal("Failed to get executable path: " + exe.error().message);
    // Like the background copy of `start`: the home folder when one is named, else the exe's.
    std::string home = platform::dir_name(*exe);
    if (ctx.line.home) {
        auto cwd = platform::current_dir();  // Main has moved there; this is its full form
        if (!cwd) log::fatal(cwd.error().message);
        home = *cwd;
    }
    // Under the Service Control Manager no dialogue can ask for a missing configuration.
    const std::string conf = in_folder(home, config::InitRuntimeConf().ConfFile);
    if (platform::path_state(conf) == platform::PathState::kMissing)
        log::fatalf(
            "%s is missing: the service cannot ask for it; write it first (certnook -C \"%s\" "
            "init ..., see certnook init --help)",
            conf.c_str(), home.c_str());
    const std::string command_line = ServiceCommandLine(*exe, home);
    if (command_line.empty()) log::fatal("The executable's path cannot be quoted: " + *exe);

    platform::ServiceDefinition service;
    service.name = kWindowsServiceName;
    service.display_name = kDisplayName;
    service.description =
        "Obtains and renews TLS certificates over ACME with DNS-01 and serves them over the "
        "certnook API; works in " +
        home;
    service.command_line = command_line;
    service.environment = ServiceSettings(platform::environment());
    std::sort(service.environment.begin(), service.environment.end());
    if (auto installed = platform::install_service(service); !installed)
        fail_with("Installing the service", installed.error());
    log::linef("Service %s installed: %s", kWindowsServiceName, command_line.c_str());
    if (!service.environment.empty()) {
        std::string names;
        for (const auto& entry : service.environment)
            names += (names.empty() ? "" : ", ") + entry.substr(0, entry.find('='));
        log::line("It runs with these settings of this console: " + names);
    }
    log::linef("It starts at boot; start it now with: sc start %s", kWindowsServiceName);
}

void uninstall() {
    auto removed = platform::uninstall_service(kWindowsServiceName, kStopWait);
    if (!removed) fail_with("Removing the service", removed.error());
    if (*removed) log::linef("Service %s stopped", kWindowsServiceName);
    log::linef("Service %s removed", kWindowsServiceName);
}

// The service's own thread: the log files as standard output and error (it has none), then
// the same service as `certnook block`.
void serve(const CommandContext& ctx) {
    platform::redirect_standard_streams(ctx.out_log_fd, ctx.err_log_fd);
    auto cwd = platform::current_dir();
    log::linef("Run as the Windows service %s in %s", kWindowsServiceName,
               cwd ? cwd->c_str() : "?");
    if (service::isRunning())
        log::fatal("certnook runs in this folder already (certnook.pid); stop it first");
    const std::string conf = config::InitRuntimeConf().ConfFile;
    if (platform::path_state(conf) == platform::PathState::kMissing)
        log::fatal(conf + " is missing: the service cannot ask for it");
    // runServiceForever never returns: the configuration lives as long as the process.
    static const config::AppConfig config = LoadConfigOrExit();
    const CommandContext service_ctx{config, ctx.args, ctx.out_log_fd, ctx.err_log_fd, ctx.line};
    // Once it listens, as `start` after its copy came up: the PID file, then "running" for
    // the manager, so that a service that cannot listen leaves neither behind.
    runServiceForever(service_ctx, [] {
        if (auto written = platform::write_file(service::kPidFile,
                                                std::to_string(platform::current_pid()), 0644);
            !written)
            log::fatal("Failed to write PID file: " + written.error().message);
        platform::report_service_running();
    });
}

void run(const CommandContext& ctx) {
    auto ran = platform::run_as_service(
        kWindowsServiceName, [&ctx] { serve(ctx); },
        [](const char* control) {
            log::linef("Received %s, stopping", control);
            service::onStop();
        });
    if (!ran)
        log::fatal("service run is for the Service Control Manager (" + ran.error().message +
                   "); in a console, certnook block runs the service");
    platform::exit_now(0);
}

}  // namespace

std::string ServiceCommandLine(const std::string& exe, const std::string& home) {
    return platform::join_command_line({exe, "-C", home, "service", "run"});
}

std::optional<std::string> ServiceFolder(const std::vector<std::string>& arguments) {
    auto at = std::find(arguments.begin(), arguments.end(), "-C");
    if (at == arguments.end() || at + 1 == arguments.end()) return std::nullopt;
    return *(at + 1);
}

std::vector<std::string> ServiceSettings(const std::vector<std::string>& environment) {
    std::vector<std::string> out;
    for (const auto& entry : environment) {
        if (entry.rfind("CERTNOOK_", 0) != 0 || entry.find('=') == std::string::npos) continue;
        if (platform::is_env_entry_named(entry, "CERTNOOK_HOME")) continue;
        out.push_back(entry);
    }
    return out;
}

void TakeServiceSettings(const std::vector<std::string>& args) {
    if (!is_service_run(args) || !platform::service_manager_available()) return;
    auto settings = platform::service_environment(kWindowsServiceName);
    if (!settings) return;  // the manager's own copy, when it passed one, stays
    for (const auto& entry : ServiceSettings(*settings)) {
        const size_t eq = entry.find('=');
        platform::set_env(entry.substr(0, eq), entry.substr(eq + 1));
    }
}

std::optional<ServiceStatusLine> WindowsServiceStatus(const std::string& folder) {
    if (!platform::service_manager_available()) return std::nullopt;
    auto info = platform::query_service(kWindowsServiceName);
    if (!info)
        return ServiceStatusLine{
            strprintf("Service %s: the Service Control Manager cannot tell: %s",
                      kWindowsServiceName, info.error().message.c_str())};
    if (info->state == platform::ServiceState::kNotInstalled) return std::nullopt;
    ServiceStatusLine line;
    line.text = strprintf("Service %s is installed: %s", kWindowsServiceName,
                          platform::service_state_name(info->state));
    if (auto where = ServiceFolder(info->arguments)) {
        line.text += " (folder " + *where + ")";
        line.runs_here = info->state == platform::ServiceState::kRunning &&
                         folder_key(*where) == folder_key(folder);
    }
    return line;
}

void windowsService(const CommandContext& ctx) {
    if (!platform::service_manager_available())
        log::fatal(
            "The service command is for Windows; on Linux use the systemd unit certnook.service "
            "(scripts/install puts it beside the binaries; see the README, \"Installing, and "
            "systemd\")");
    const std::string word = ctx.args.size() > 2 ? ctx.args[2] : "";
    if (word == "install") return install(ctx);
    if (word == "uninstall") return uninstall();
    if (word == "run") run(ctx);
    log::fatal(word.empty() ? "service needs a word: install, uninstall or run"
                            : "Unknown word for service: " + word + " (install, uninstall or run)");
}

}  // namespace certnook::cli
