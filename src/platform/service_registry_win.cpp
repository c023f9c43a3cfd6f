/*
 * Installs, removes and inspects Windows services through the Service Control Manager. Those three
 * operations open the manager first and hold their handles in ScHandle, so each return path closes
 * them. Installing writes the environment entries straight into the service's registry key, and
 * service_environment reads them back from there without going through the manager. Failures
 * mostly pass through last_failure, which has to run before another system call replaces the
 * thread's error code.
 */
#include "platform/service_registry.h"

#include <memory>

#include "platform/win_api.h"

#include <shellapi.h>  // after windows.h, which it needs

namespace certnook::platform {
namespace {

using win::widen;

// unique_ptr calls this only for a non-null handle, so an empty ScHandle closes nothing.
struct ScHandleClose {
    void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleClose>;

// The failure of the call just made; a refusal for want of rights is marked so that the
// command can say what to do about it.
Error last_failure(const std::string& op) {
    // Read first: building the message below may make system calls that overwrite the code.
    const DWORD code = GetLastError();
    Error error{op + ": " + win::error_text(code)};
    if (code == ERROR_ACCESS_DENIED) error.kind = "access-denied";
    return error;
}

std::string not_installed(const std::string& name) {
    return "Service " + name + " is not installed";
}

// The two nulls select the local machine and its active services database. `access` covers the
// manager only; rights on a service are asked for when that service is opened or created.
Result<ScHandle> open_manager(DWORD access) {
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
    if (!h) return std::unexpected(last_failure("OpenSCManager"));
    return ScHandle(h);
}

// The service's own registry key, where the manager keeps its settings.
std::wstring service_key(const std::string& name) {
    return L"SYSTEM\\CurrentControlSet\\Services\\" + widen(name);
}

// REG_MULTI_SZ: each entry ended by a NUL, one more NUL at the end.
std::wstring multi_string(const std::vector<std::string>& entries) {
    // {"A=1", "", "B=2"} becomes A=1, NUL, B=2, NUL, NUL: nine characters, the empty entry
    // dropped. The string's length counts these NULs, which the registry write relies on.
    std::wstring out;
    for (const auto& e : entries) {
        if (e.empty()) continue;  // would end the list early
        out += widen(e);
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    return out;
}

// Paused and the pause or continue transitions all end in kOther, which service_state_name prints
// as "paused".
ServiceState state_of(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return ServiceState::kStopped;
        case SERVICE_START_PENDING:
            return ServiceState::kStartPending;
        case SERVICE_STOP_PENDING:
            return ServiceState::kStopPending;
        case SERVICE_RUNNING:
            return ServiceState::kRunning;
        default:
            return ServiceState::kOther;
    }
}

std::vector<std::string> split_command_line(const std::wstring& line) {
    std::vector<std::string> out;
    int count = 0;
    // CommandLineToArgvW answers an empty line with the path of the running program, so an empty
    // line must not reach it. The result is one allocation, strings included, hence the single
    // LocalFree.
    LPWSTR* parts = line.empty() ? nullptr : CommandLineToArgvW(line.c_str(), &count);
    if (!parts) return out;
    for (int i = 0; i < count; ++i) out.push_back(win::narrow(parts[i]));
    LocalFree(parts);
    return out;
}

}  // namespace

bool service_manager_available() {
    return true;
}

Status install_service(const ServiceDefinition& service) {
    auto manager = open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!manager) return std::unexpected(manager.error());
    const std::wstring name = widen(service.name);
    // The rights asked for here serve the later steps: SERVICE_CHANGE_CONFIG for the description,
    // DELETE for the undo. The null account name makes the service run as LocalSystem.
    SC_HANDLE created = CreateServiceW(
        manager->get(), name.c_str(), widen(service.display_name).c_str(),
        SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | DELETE, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, widen(service.command_line).c_str(), nullptr,
        nullptr, nullptr, nullptr, nullptr);
    if (!created) {
        const DWORD code = GetLastError();
        if (code == ERROR_SERVICE_EXISTS || code == ERROR_DUPLICATE_SERVICE_NAME)
            return fail("Service " + service.name + " is installed already");
        if (code == ERROR_SERVICE_MARKED_FOR_DELETE)
            return fail("Service " + service.name +
                        " is still being removed; install it again once it has stopped");
        // last_failure asks GetLastError again, so the saved code is put back in case something in
        // between changed it.
        SetLastError(code);
        return std::unexpected(last_failure("CreateService"));
    }
    ScHandle handle(created);
    // Whatever fails after this point takes the new service away again: half a service would
    // block the next install.
    auto undo = [&](Error error) -> Status {
        // The caller's argument, and with it the error text, is built before this runs, so the
        // deletion cannot disturb the reported code. The service goes once its last open handle is
        // closed, here when `handle` leaves scope.
        DeleteService(handle.get());
        return std::unexpected(std::move(error));
    };
    // A named, writable copy, because the structure takes a non-const pointer and the text has to
    // live until the call returns.
    std::wstring description = widen(service.description);
    SERVICE_DESCRIPTIONW text{description.data()};
    if (!ChangeServiceConfig2W(handle.get(), SERVICE_CONFIG_DESCRIPTION, &text))
        return undo(last_failure("ChangeServiceConfig2"));
    // CreateServiceW has no parameter for an environment, so it goes into the key the manager has
    // just created. Without entries no value is written, which service_environment reads as an
    // empty list.
    if (!service.environment.empty()) {
        const std::wstring block = multi_string(service.environment);
        HKEY key = nullptr;
        LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, service_key(service.name).c_str(), 0,
                                       KEY_SET_VALUE, &key);
        // Starts as the result of opening, so the one check below covers a failure of either step.
        LSTATUS set = opened;
        if (opened == ERROR_SUCCESS) {
            // The size is in bytes and includes the closing NULs: nine two-byte characters give
            // 18.
            set = RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ,
                                 reinterpret_cast<const BYTE*>(block.data()),
                                 static_cast<DWORD>(block.size() * sizeof(wchar_t)));
            RegCloseKey(key);
        }
        if (set != ERROR_SUCCESS)
            return undo(Error{"the service's Environment value: " +
                              win::error_text(static_cast<DWORD>(set))});
    }
    return {};
}

Result<bool> uninstall_service(const std::string& name, std::chrono::seconds stop_wait) {
    auto manager = open_manager(SC_MANAGER_CONNECT);
    if (!manager) return std::unexpected(manager.error());
    SC_HANDLE opened = OpenServiceW(manager->get(), widen(name).c_str(),
                                    SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (!opened) {
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return fail(not_installed(name));
        return std::unexpected(last_failure("OpenService"));
    }
    ScHandle service(opened);
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service.get(), &status))
        return std::unexpected(last_failure("QueryServiceStatus"));
    // Any state but stopped counts, so a service that is paused or still starting also yields
    // true.
    const bool was_running = status.dwCurrentState != SERVICE_STOPPED;
    if (was_running) {
        // Two refusals are no failure: the service stopped by itself meanwhile, or it is in a
        // state that takes no stop request yet. The loop below polls on and finds out which.
        if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
            GetLastError() != ERROR_SERVICE_NOT_ACTIVE &&
            GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
            return std::unexpected(last_failure("ControlService"));
        const auto deadline = std::chrono::steady_clock::now() + stop_wait;
        // Polls about ten times a second, so a `stop_wait` of 30 s allows at most some 300 rounds.
        // With zero the loop is skipped and the status already at hand decides.
        while (status.dwCurrentState != SERVICE_STOPPED &&
               std::chrono::steady_clock::now() < deadline) {
            Sleep(100);
            if (!QueryServiceStatus(service.get(), &status))
                return std::unexpected(last_failure("QueryServiceStatus"));
            // One that was still starting takes the stop only once it runs.
            if (status.dwCurrentState == SERVICE_RUNNING)
                (void)ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
        }
    }
    // This only marks the service; it disappears once it has stopped and its handles are closed.
    // One marked earlier is accepted, so a repeated uninstall does not fail here.
    if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return std::unexpected(last_failure("DeleteService"));
    if (status.dwCurrentState != SERVICE_STOPPED)
        return fail("Service " + name + " did not stop within " +
                    std::to_string(stop_wait.count()) +
                    " s; it is marked for removal and goes once it stops");
    return was_running;
}

Result<ServiceInfo> query_service(const std::string& name) {
    auto manager = open_manager(SC_MANAGER_CONNECT);
    if (!manager) return std::unexpected(manager.error());
    SC_HANDLE opened = OpenServiceW(manager->get(), widen(name).c_str(),
                                    SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (!opened) {
        // A missing service is a valid answer here, given as the default kNotInstalled state,
        // whereas uninstall_service treats it as an error.
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return ServiceInfo{};
        return std::unexpected(last_failure("OpenService"));
    }
    ScHandle service(opened);
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service.get(), &status))
        return std::unexpected(last_failure("QueryServiceStatus"));
    ServiceInfo info;
    info.state = state_of(status.dwCurrentState);
    DWORD size = 0;
    // Called without a buffer only to learn the size in bytes; its failure is expected and
    // therefore not checked.
    QueryServiceConfigW(service.get(), nullptr, 0, &size);
    if (size) {
        auto buf = std::make_unique<BYTE[]>(size);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.get());
        // The path pointer leads into `buf`, so it is split while the buffer lives. If the
        // configuration cannot be read, the state is still returned, with no arguments.
        if (QueryServiceConfigW(service.get(), config, size, &size) && config->lpBinaryPathName)
            info.arguments = split_command_line(config->lpBinaryPathName);
    }
    return info;
}

Result<std::vector<std::string>> service_environment(const std::string& name) {
    std::vector<std::string> out;
    DWORD size = 0;
    const std::wstring key = service_key(name);
    // The first call fetches only the size in bytes; the flag rejects a value of any other
    // registry type.
    LSTATUS got = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ,
                               nullptr, nullptr, &size);
    // A missing key gives the same code as a missing value, so an unknown service also yields an
    // empty list.
    if (got == ERROR_FILE_NOT_FOUND) return out;
    if (got != ERROR_SUCCESS)
        return fail("the service's Environment value: " + win::error_text(static_cast<DWORD>(got)));
    std::wstring block(size / sizeof(wchar_t) + 1, L'\0');
    got = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ,
                       nullptr, block.data(), &size);
    if (got != ERROR_SUCCESS)
        return fail("the service's Environment value: " + win::error_text(static_cast<DWORD>(got)));
    // Cut to what the second call reported, which can be less than the first call's estimate.
    block.resize(size / sizeof(wchar_t));
    size_t at = 0;
    // For A=1, NUL, B=2, NUL, NUL: `at` 0 finds the end at 3, `at` 4 finds it at 7, and `at` 8
    // finds an empty piece, which is skipped. Text without a closing NUL ends at the block's end.
    while (at < block.size()) {
        size_t end = block.find(L'\0', at);
        if (end == std::wstring::npos) end = block.size();
        if (end > at) out.push_back(win::narrow(std::wstring_view(block).substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

}  // namespace certnook::platform
