#include "fetch/fetch_run.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "fetch/api_client.h"
#include "fetch/entry_check.h"
#include "fetch/entry_writer.h"
#include "fetch/fetch_options.h"
#include "fetch/request_signer.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/process.h"
#include "store/entry_commit.h"

namespace certnook::fetch {
namespace {

void say(const std::string& message) {
    platform::write_stderr("certnook-fetch: " + message + "\n");
}

// `certnook pubkey` without --raw prints a log line: "2026/12/16 20:48:27 MIIB...". The date
// and time in front (and the line end) are not part of the key.
std::string without_log_prefix(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    static constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
    if (text.size() <= kShape.size()) return text;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return text;
    }
    return text.substr(kShape.size());
}

Result<std::string> public_key_text(const FetchOptions& o) {
    if (!o.pubkey.empty() && !o.pubkey_file.empty())
        return fail("give the public key once: --pubkey or --pubkey-file");
    if (!o.pubkey_file.empty()) {
        auto text = platform::read_file(o.pubkey_file);
        if (!text) return fail("reading the public key: " + text.error().message);
        return without_log_prefix(*text);
    }
    if (!o.pubkey.empty()) return o.pubkey;
    return platform::get_env("CERTNOOK_PUBKEY").value_or("");
}

// Present from just before the files change until the --on-change command has succeeded: a
// run killed in between, or a command that failed, leaves it, and the next fetch (a later
// round, or the next run of a timer) runs the command again even when nothing changed since.
constexpr const char* kHookPending = ".certnook-fetch-on-change-pending";

std::string pending_path(const FetchOptions& o) { return o.dir + "/" + kHookPending; }

bool hook_pending(const FetchOptions& o) {
    return platform::path_state(pending_path(o)) == platform::PathState::kExists;
}

// Runs under the folder's lock: another run can neither change the files the command is
// loading nor clear a mark this run has not seen through.
Status run_hook(const FetchOptions& o) {
    auto status = platform::run_shell(o.on_change);
    Status result;
    if (!status)
        result = fail("--on-change: " + status.error().message);
    else if (*status != 0)
        result = fail("--on-change command ended with status " + std::to_string(*status));
    if (!result) return fail(result.error().message + "; it runs again at the next fetch");
    if (!platform::remove_file(pending_path(o)) && hook_pending(o))
        say("cannot clear " + pending_path(o) + ": --on-change runs again at the next fetch");
    return {};
}

Status check(const EntryFiles& files, const std::string& installed, const FetchOptions& o) {
    if (auto usable = CheckFetchedEntry(files, installed, o.force, std::time(nullptr)); !usable)
        return fail(usable.error().message + "; the files in " + o.dir + " are kept");
    return {};
}

// Under the lock: the fetched entry checked, then written when it changed, then the
// --on-change command when the files changed or an earlier run of it has not succeeded.
// A pending command runs even when this fetch failed: the files it is for are whole.
Status install(TargetFolder& folder, const Result<EntryFiles>& files, const FetchOptions& o) {
    Status fetched;
    if (!files) {
        fetched = std::unexpected(files.error());
    } else if (auto usable = check(*files, folder.InstalledChain(), o); !usable) {
        fetched = usable;
    } else {
        auto mark = [&o]() -> Status {
            if (o.on_change.empty()) return {};
            if (auto marked = platform::write_file(pending_path(o), "", 0600); !marked)
                return fail("cannot note the coming --on-change: " + marked.error().message);
            return {};
        };
        auto changed = folder.WriteIfChanged(*files, mark);
        if (!changed)
            fetched = fail("writing " + o.dir + ": " + changed.error().message);
        else if (*changed)
            say(o.name + " written to " + o.dir);
        else if (o.every_seconds == 0)
            say(o.name + " in " + o.dir + " is up to date");
    }
    if (o.on_change.empty() || !hook_pending(o)) return fetched;
    // A replacement that failed half-way is finished by the next run; the command waits for it.
    if (store::commit_marked(o.dir)) return fetched;
    auto hooked = run_hook(o);
    if (!fetched) {
        if (!hooked) say(hooked.error().message);
        return fetched;
    }
    return hooked;
}

// One fetch into the folder. The folder is locked and a replacement a crashed run left is
// settled before anything else; a folder that does not exist yet is made only once there is
// something to write into it.
Status sync_once(ApiClient& client, const FetchOptions& o) {
    std::optional<TargetFolder> folder;
    if (platform::path_state(o.dir) != platform::PathState::kMissing) {
        auto opened = TargetFolder::Open(o.dir);
        if (!opened) return fail("writing " + o.dir + ": " + opened.error().message);
        folder = std::move(*opened);
    }
    auto files = client.FetchEntry(o.name);
    if (!folder) {
        if (!files) return std::unexpected(files.error());
        if (auto usable = check(*files, std::string(), o); !usable) return usable;
        auto opened = TargetFolder::Open(o.dir);
        if (!opened) return fail("writing " + o.dir + ": " + opened.error().message);
        folder = std::move(*opened);
    }
    return install(*folder, files, o);
}

// `keygen FILE`: the public key on standard output alone, so `$(certnook-fetch keygen f)` is it.
int run_keygen(const std::string& file) {
    auto public_line = WriteNewKeyFile(file);
    if (!public_line) {
        say(public_line.error().message);
        return 1;
    }
    platform::write_stdout(*public_line + "\n");
    platform::write_stderr("certnook-fetch: the private key is in " + file +
                           " (keep it on this machine). Register the public key above with the "
                           "service:\n  certnook client add NAME --key " +
                           *public_line +
                           " --entries ENTRY[,PATTERN...]\nthen fetch with --client NAME "
                           "--key-file " +
                           file + "\n");
    return 0;
}

}  // namespace

int RunFetch(const std::vector<std::string>& args) {
    auto options = ParseFetchOptions(args);
    if (!options) {
        say(options.error().message);
        platform::write_stderr("Try certnook-fetch --help\n");
        return 2;
    }
    if (options->help) {
        platform::write_stdout(FetchUsage());
        return 0;
    }
    if (!options->keygen_file.empty()) return run_keygen(options->keygen_file);
    if (auto resolved = ResolveClient(*options); !resolved) {
        say(resolved.error().message);
        return 2;
    }
    const FetchOptions& o = *options;
    // Read and checked before anything is asked: a wrong key file is a mistake of this line.
    std::optional<RequestSigner> signer;
    if (!o.client.empty()) {
        auto key = ReadKeyFile(o.key_file);
        if (!key) {
            say(key.error().message);
            return 2;
        }
        signer.emplace(o.client, std::move(*key));
    }
    auto key_text = public_key_text(o);
    if (!key_text) {
        say(key_text.error().message);
        return 2;
    }
    if (key_text->empty() && (o.list || !o.name.empty())) {
        say("the public key is needed: --pubkey, --pubkey-file or CERTNOOK_PUBKEY");
        return 2;
    }
    auto client = ApiClient::Create(o.servers, *key_text, say, std::move(signer));
    if (!client) {
        say(client.error().message);
        return 2;
    }

    if (!o.refresh.empty()) {
        if (auto done = client->Refresh(o.refresh); !done) {
            say(done.error().message);
            return 1;
        }
        say("a new certificate for " + o.refresh + " is stored");
    }
    if (o.list) {
        auto list = client->ListEntries();
        if (!list) {
            say(list.error().message);
            return 1;
        }
        platform::write_stdout(nlohmann::json::parse(*list).dump(2) + "\n");
    }
    if (o.name.empty()) return 0;

    if (o.every_seconds == 0) {
        if (auto synced = sync_once(*client, o); !synced) {
            say(synced.error().message);
            return 1;
        }
        return 0;
    }
    // Keeps going through failures (service restarting, network down): the next round retries.
    while (true) {
        if (auto synced = sync_once(*client, o); !synced) say(synced.error().message);
        std::this_thread::sleep_for(std::chrono::seconds(o.every_seconds));
    }
}

}  // namespace certnook::fetch
