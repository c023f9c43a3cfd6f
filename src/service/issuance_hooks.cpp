/*
 * Runs the operator's commands after an issuance and logs what they print and how they end. After
 * picks the command by the outcome, describes the issuance in a HookEvent, and either calls
 * RunHook itself or queues the job for a single worker thread. The mutex guards the queue, the
 * closing flag and the worker's start, and is not held while the worker runs a hook. The
 * destructor sets the flag, wakes the worker and joins it, so After must not be called once
 * destruction has begun.
 */
#include "service/issuance_hooks.h"

#include <array>

#include "base/log_excerpt.h"
#include "base/strings.h"
#include "config/env_lookup.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "store/cert_info.h"
#include "store/entry_files.h"
#include "store/store_path.h"
#include "x509/cert_time.h"

namespace certnook::service {
namespace {

// hook_environment strips inherited copies of these names. A variable added to the event must be
// added here too, or a command could be given two values for it.
constexpr std::array<const char*, 5> kEventVariables{"CERTNOOK_ENTRY", "CERTNOOK_ENTRY_DIR",
                                                     "CERTNOOK_HOSTS", "CERTNOOK_NOT_AFTER",
                                                     "CERTNOOK_ERROR"};

// One output line in the log: long enough for a useful message, never a terminal sequence.
constexpr size_t kLineMax = 2000;

bool is_absolute(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    return path.size() >= 2 && path[1] == ':';  // a Windows drive
}

std::string absolute(const std::string& path) {
    if (is_absolute(path)) return path;
    auto cwd = platform::current_dir();
    if (!cwd) return path;
    // With /srv as the working directory, "certs" becomes "/srv/certs" and "." becomes "/srv"
    // rather than "/srv/.".
    return path == "." ? *cwd : *cwd + "/" + path;
}

// The stored certificate's end, read quietly: a failure hook for an entry that has none is
// told so by an empty value, not by a log line.
std::string stored_not_after(const store::CertStore& store, const std::string& name) {
    // Held until the function returns, so it covers the read below.
    auto reader = store.lock_for_read(name);
    auto text = store.ReadRecord(name, store::kInfoFile);
    if (!text || !*text) return "";
    store::CertInfo info;
    // An end outside the writable range also yields the empty value, so rfc3339_utc is only given
    // times from kFirstWritable to kLastWritable.
    if (!store::decode_cert_info(**text, info) || info.Info.NotAfter == x509::kZeroTime ||
        info.Info.NotAfter < x509::kFirstWritable || info.Info.NotAfter > x509::kLastWritable)
        return "";
    return x509::rfc3339_utc(x509::Instant{info.Info.NotAfter, 0});
}

}  // namespace

HookCommands hook_commands_from_env() {
    return HookCommands{config::env_or_file("CERTNOOK_ON_RENEW").value_or(""),
                        config::env_or_file("CERTNOOK_ON_FAILURE").value_or("")};
}

std::vector<std::string> hook_environment(const std::vector<std::string>& base,
                                          const HookEvent& event) {
    std::vector<std::string> env;
    env.reserve(base.size() + kEventVariables.size());
    for (const auto& entry : base) {
        bool ours = false;
        for (const char* name : kEventVariables)
            ours = ours || platform::is_env_entry_named(entry, name);
        if (!ours) env.push_back(entry);
    }
    env.push_back("CERTNOOK_ENTRY=" + event.entry);
    env.push_back("CERTNOOK_ENTRY_DIR=" + event.entry_dir);
    env.push_back("CERTNOOK_HOSTS=" + join(event.hosts, ","));
    env.push_back("CERTNOOK_NOT_AFTER=" + event.not_after);
    // After a success the variable is absent, not empty. An inherited one was dropped above, so it
    // cannot pass for an error of this run.
    if (event.failed) env.push_back("CERTNOOK_ERROR=" + event.error);
    return env;
}

void RunHook(const std::string& command, const HookEvent& event, std::chrono::milliseconds limit) {
    // The command's text is not logged: it may hold a token.
    const char* which = event.failed ? "failure hook" : "renew hook";
    const char* variable = event.failed ? "CERTNOOK_ON_FAILURE" : "CERTNOOK_ON_RENEW";
    const std::string who = "[" + event.entry + "] " + which;
    log::infof("%s: running %s", who.c_str(), variable);
    auto run = platform::run_shell_bounded(command,
                                           hook_environment(platform::environment(), event), limit);
    if (!run) {
        log::linef("[WARNING] %s could not be started: %s", who.c_str(),
                   run.error().message.c_str());
        return;
    }
    for (const std::string& piece : split(run->output, '\n')) {
        std::string_view text = piece;
        // Lines that end in CRLF keep their carriage return after the split at the newline; it is
        // cut here, and a line left empty is not logged.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (!text.empty()) log::line(who + ": " + log_excerpt(text, kLineMax));
    }
    if (run->truncated)
        log::linef("%s: output beyond %zu bytes not logged", who.c_str(),
                   platform::kBoundedOutputMax);
    // Tested before the exit status, so a hook that was killed is reported as too slow and not as
    // failed by its own doing.
    if (run->timed_out) {
        // The limit is rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and
        // 60000 ms stays 60.
        log::linef(
            "[WARNING] %s ran longer than %lld s and was killed with every process it "
            "started",
            who.c_str(), static_cast<long long>((limit.count() + 999) / 1000));
    } else if (run->status != 0) {
        log::linef("[WARNING] %s failed with exit status %d (the issuance's outcome stands)",
                   who.c_str(), run->status);
    } else {
        log::infof("%s finished", who.c_str());
    }
}

HookQueue::Pushed HookQueue::push(Job job) {
    // The search comes before the capacity check, so even a full queue takes the newer outcome of
    // an entry that already waits. A success and a failure of the same entry do not replace each
    // other. A run that pop has taken out is no longer found here, so a new event is queued behind
    // it.
    for (Job& waiting : jobs_) {
        if (waiting.event.entry == job.event.entry && waiting.event.failed == job.event.failed) {
            waiting = std::move(job);
            return Pushed::kFolded;
        }
    }
    if (jobs_.size() >= capacity_) return Pushed::kDropped;
    jobs_.push_back(std::move(job));
    return Pushed::kQueued;
}

std::optional<HookQueue::Job> HookQueue::pop() {
    if (jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

IssuanceHooks::IssuanceHooks(HookCommands commands, const store::CertStore& store, Mode mode,
                             std::chrono::milliseconds limit)
    : commands_(std::move(commands)), store_(store), mode_(mode), limit_(limit) {}

IssuanceHooks::~IssuanceHooks() {
    {
        // The flag is set under the mutex. Otherwise the worker could test its condition just
        // before the change, miss the notification and sleep on while join waits for it.
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    wake_.notify_all();
    // No thread exists in kWait mode or when no job was ever queued, and join on such a thread
    // object would throw.
    if (worker_.joinable()) worker_.join();
}

Status IssuanceHooks::After(const config::Domain& domain, Status outcome) {
    const std::string& command = outcome ? commands_.on_renew : commands_.on_failure;
    if (command.empty()) return outcome;
    Job job{command, {}};
    job.event.failed = !outcome;
    job.event.entry = domain.Name;
    // A folder as an absolute path; the store in etcd names the entry's key prefix as it is.
    job.event.entry_dir = store_.shared() ? store_.entry_dir(domain.Name)
                                          : absolute(store_.entry_dir(domain.Name));
    job.event.hosts = domain.Host.value_or(std::vector<std::string>{});
    // Read now, on the caller's thread, so a hook that runs later is told the end as it stood
    // after this issuance.
    job.event.not_after = stored_not_after(store_, domain.Name);
    if (!outcome) job.event.error = outcome.error().message;
    if (mode_ == Mode::kWait) {
        RunHook(job.command, job.event, limit_);
        return outcome;
    }
    HookQueue::Pushed pushed;
    {
        std::lock_guard lock(mu_);
        pushed = queue_.push(std::move(job));
        // The first job starts the thread, so a service with no hook set has none. Doing it under
        // the mutex keeps two callers from both starting one.
        if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    }
    if (pushed == HookQueue::Pushed::kDropped)
        log::linef("[WARNING] [%s] %s not run: %zu hook runs wait already", domain.Name.c_str(),
                   outcome ? "renew hook" : "failure hook", kHookQueueMax);
    wake_.notify_one();
    return outcome;
}

void IssuanceHooks::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || queue_.size() > 0; });
        // Closing does not end the loop by itself: jobs are still handed out until the queue is
        // empty.
        auto job = queue_.pop();
        if (!job) return;  // closing, nothing left
        // Released for the run, which may last as long as limit_, so that After can queue further
        // jobs without waiting for the hook.
        lock.unlock();
        RunHook(job->command, job->event, limit_);
        lock.lock();
    }
}

}  // namespace certnook::service
