#include "platform/process.h"

#include <io.h>

#include <algorithm>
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
    HANDLE thread = nullptr;   // only when started suspended
};

struct StartRecord {
    const std::string& program;
    std::wstring cmdline;
    const std::vector<std::string>& env;
    const std::string& working_dir;
    HANDLE out = nullptr;  // inheritable handles for standard output and error
    HANDLE err = nullptr;
    bool keep_process = false;
    bool suspended = false;  // the first thread waits for ResumeThread (kept in Started)
};

// One CreateProcessW: the child inherits exactly its three standard handles, named in an
// inherited-handle list, and nothing else even of our inheritable handles.
Result<Started> start_with(const StartRecord& r) {
    const std::string what = "fork/exec " + r.program;
    HandleGuard in(child_stream(-1, false));
    if (!in.h || !r.out || !r.err) return fail(win::last_error(what));

    // The same handle twice in the list is refused; output and error may be one pipe.
    HANDLE inherited[3] = {in.h, r.out, r.err};
    const DWORD count = r.out == r.err ? 2 : 3;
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
                                   count * sizeof(HANDLE), nullptr, nullptr))
        return fail(win::last_error(what));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.h;
    si.StartupInfo.hStdOutput = r.out;
    si.StartupInfo.hStdError = r.err;
    si.lpAttributeList = attrs;

    std::wstring block = environment_block(r.env);
    std::wstring dir = widen(r.working_dir);
    std::wstring app = widen(r.program);
    std::wstring cmdline = r.cmdline;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (r.suspended) flags |= CREATE_SUSPENDED;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, block.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
        return fail(win::last_error(what));
    Started started{static_cast<long long>(pi.dwProcessId), nullptr, nullptr};
    if (r.suspended)
        started.thread = pi.hThread;
    else
        CloseHandle(pi.hThread);
    if (r.keep_process)
        started.process = pi.hProcess;
    else
        CloseHandle(pi.hProcess);
    return started;
}

Result<Started> start(const std::string& program, std::wstring cmdline,
                      const std::vector<std::string>& env, const std::string& working_dir,
                      int stdout_fd, int stderr_fd, bool keep_process) {
    HandleGuard out(child_stream(stdout_fd, true));
    HandleGuard err(child_stream(stderr_fd, true));
    if (!out.h || !err.h) return fail(win::last_error("fork/exec " + program));
    return start_with(
        {program, std::move(cmdline), env, working_dir, out.h, err.h, keep_process, false});
}

// cmd.exe of the system: ComSpec, else the one in the system folder.
std::string command_shell() {
    std::string shell = get_env("ComSpec").value_or("");
    if (shell.empty()) {
        wchar_t system_dir[MAX_PATH];
        UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
        shell = win::narrow(std::wstring_view(system_dir, n)) + "\\cmd.exe";
    }
    return shell;
}

// cmd.exe has its own quoting: /s /c takes everything between the outer quotes as is.
std::wstring shell_line(const std::string& command) {
    return L"cmd.exe /d /s /c \"" + widen(command) + L"\"";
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
    auto started = start(command_shell(), shell_line(command), environment(), *cwd, 1, 2, true);
    if (!started) return std::unexpected(started.error());
    HandleGuard process(started->process);
    DWORD code = 0;
    if (WaitForSingleObject(process.h, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.h, &code))
        return fail(win::last_error("wait"));
    return static_cast<int>(code);
}

namespace {

// Reads what the pipe holds now into `run` (up to the cap, the rest dropped), a bounded
// amount per call. False once every writer has closed it.
bool drain_pipe(HANDLE pipe, BoundedRun& run) {
    for (int reads = 0; reads < 64; ++reads) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        char buf[4096];
        DWORD got = 0;
        if (!ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &got, nullptr))
            return false;
        const size_t room = kBoundedOutputMax - std::min(run.output.size(), kBoundedOutputMax);
        run.output.append(buf, std::min<size_t>(room, got));
        if (got > room) run.truncated = true;
    }
    return true;
}

}  // namespace

Result<BoundedRun> run_shell_bounded(const std::string& command,
                                     const std::vector<std::string>& env,
                                     std::chrono::milliseconds limit) {
    auto cwd = current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    HANDLE read_end = nullptr, write_end = nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return fail(win::last_error("pipe"));
    HandleGuard reader(read_end);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    // A job holds the command and whatever it starts, so that the limit ends them all.
    HandleGuard job(CreateJobObjectW(nullptr, nullptr));
    if (!job.h) return fail(win::last_error("CreateJobObject"));
    Result<Started> started = fail("");
    {
        HandleGuard writer(write_end);
        const std::string shell = command_shell();
        started = start_with({shell, shell_line(command), env, *cwd, writer.h, writer.h, true,
                              true});
    }
    if (!started) return std::unexpected(started.error());
    HandleGuard process(started->process);
    HandleGuard thread(started->thread);
    if (!AssignProcessToJobObject(job.h, process.h)) {
        TerminateProcess(process.h, 1);
        return fail(win::last_error("AssignProcessToJobObject"));
    }
    ResumeThread(thread.h);

    BoundedRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool pipe_open = true;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD slice = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 20));
        if (WaitForSingleObject(process.h, slice) == WAIT_OBJECT_0) break;
        if (pipe_open) pipe_open = drain_pipe(reader.h, run);
        if (left.count() <= 0) {
            TerminateJobObject(job.h, 1);
            WaitForSingleObject(process.h, INFINITE);
            run.timed_out = true;
            break;
        }
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.h, &code)) return fail(win::last_error("wait"));
    run.status = static_cast<int>(code);
    if (pipe_open) drain_pipe(reader.h, run);
    return run;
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
