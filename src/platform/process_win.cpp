#include "platform/process.h"

#include <io.h>

#include <memory>

#include "platform/command_quote.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/service_process.h"
#include "platform/win_api.h"

#include <shellapi.h>  // after windows.h, which it needs

namespace certnook::platform {
namespace {

using win::widen;

std::wstring command_line(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out.push_back(' ');
        out += quote_argument(a);
    }
    return widen(out);
}

// "NAME=value\0...\0\0": what CREATE_UNICODE_ENVIRONMENT expects.
std::wstring environment_block(const std::vector<std::string>& env) {
    std::wstring out;
    for (const auto& e : env) {
        if (e.empty()) continue;  // an empty entry would end the block early
        out += widen(e);
        out.push_back(L'\0');
    }
    if (out.empty()) out.push_back(L'\0');
    out.push_back(L'\0');
    return out;
}

struct HandleGuard {
    HANDLE h = nullptr;
    HandleGuard() = default;
    explicit HandleGuard(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    ~HandleGuard() {
        if (h) CloseHandle(h);
    }
};

// An inheritable handle for the child's standard stream: a copy of the descriptor's
// handle, or the null device when there is none.
HANDLE child_stream(int fd, bool for_writing) {
    if (fd >= 0) {
        HANDLE src = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
        HANDLE copy = nullptr;
        if (src == INVALID_HANDLE_VALUE ||
            !DuplicateHandle(GetCurrentProcess(), src, GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
            return nullptr;
        return copy;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                           nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

struct Started {
    long long pid = 0;
    HANDLE process = nullptr;  // only when asked to keep it
};

// One CreateProcessW: the child inherits exactly its three standard handles, named in an
// inherited-handle list, and nothing else even of our inheritable handles.
Result<Started> start(const std::string& program, std::wstring cmdline,
                      const std::vector<std::string>& env, const std::string& working_dir,
                      int stdout_fd, int stderr_fd, bool keep_process) {
    const std::string what = "fork/exec " + program;
    HandleGuard in(child_stream(-1, false));
    HandleGuard out(child_stream(stdout_fd, true));
    HandleGuard err(child_stream(stderr_fd, true));
    if (!in.h || !out.h || !err.h) return fail(win::last_error(what));

    HANDLE inherited[3] = {in.h, out.h, err.h};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto storage = std::make_unique<unsigned char[]>(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
        return fail(win::last_error(what));
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { DeleteProcThreadAttributeList(list); }
    } list_guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
        return fail(win::last_error(what));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.h;
    si.StartupInfo.hStdOutput = out.h;
    si.StartupInfo.hStdError = err.h;
    si.lpAttributeList = attrs;

    std::wstring block = environment_block(env);
    std::wstring dir = widen(working_dir);
    std::wstring app = widen(program);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
        return fail(win::last_error(what));
    CloseHandle(pi.hThread);
    Started started{static_cast<long long>(pi.dwProcessId), nullptr};
    if (keep_process)
        started.process = pi.hProcess;
    else
        CloseHandle(pi.hProcess);
    return started;
}

std::string base_name(const std::string& path) {
    auto pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

Result<long long> spawn_process(const LaunchRecord& launch) {
    auto started = start(launch.program, command_line(launch.args), launch.env,
                         launch.working_dir, launch.stdout_fd, launch.stderr_fd, false);
    if (!started) return std::unexpected(started.error());
    return started->pid;
}

Result<ProcessInfo> find_process(long long pid) {
    // Only the low 32 bits name a Windows process. The handle is kept open on purpose: it
    // holds the ID for as long as we live, so it cannot pass to another process meanwhile.
    const DWORD id = static_cast<DWORD>(static_cast<unsigned long long>(pid) & 0xFFFFFFFFu);
    HANDLE h = OpenProcess(SYNCHRONIZE | STANDARD_RIGHTS_READ | PROCESS_QUERY_INFORMATION,
                           FALSE, id);
    if (!h) return fail(win::last_error("OpenProcess"));
    ProcessInfo info;
    info.pid = pid;
    wchar_t image[MAX_PATH * 2];
    DWORD size = sizeof image / sizeof image[0];
    if (QueryFullProcessImageNameW(h, 0, image, &size))
        info.name = base_name(win::narrow(std::wstring_view(image, size)));
    return info;
}

bool child_has_ended(long long pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
    if (!h) return true;  // no such process any more
    bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

Result<int> run_shell(const std::string& command) {
    auto cwd = current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    std::string shell = get_env("ComSpec").value_or("");
    if (shell.empty()) {
        wchar_t system_dir[MAX_PATH];
        UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
        shell = win::narrow(std::wstring_view(system_dir, n)) + "\\cmd.exe";
    }
    // cmd.exe has its own quoting: /s /c takes everything between the outer quotes as is.
    std::wstring cmdline = L"cmd.exe /d /s /c \"" + widen(command) + L"\"";
    auto started = start(shell, cmdline, environment(), *cwd, 1, 2, true);
    if (!started) return std::unexpected(started.error());
    HandleGuard process(started->process);
    DWORD code = 0;
    if (WaitForSingleObject(process.h, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.h, &code))
        return fail(win::last_error("wait"));
    return static_cast<int>(code);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(win::narrow(wide[i]));
    LocalFree(wide);
    return out;
}

long long current_pid() {
    return static_cast<long long>(GetCurrentProcessId());
}

void exit_now(int status) {
    // A service tells the Service Control Manager first, or it is taken for crashed.
    report_service_exit(status);
    // At once, like _exit: no exit handlers, no waiting on other threads' locks.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace certnook::platform
