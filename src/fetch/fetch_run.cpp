#include "fetch/fetch_run.h"

#include <chrono>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "fetch/api_client.h"
#include "fetch/entry_check.h"
#include "fetch/entry_writer.h"
#include "fetch/fetch_options.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/process.h"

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

// Present while the --on-change command has not yet succeeded after a change: the next fetch
// (a later round, or the next run of a timer) runs it again even when nothing changed since.
constexpr const char* kHookPending = ".certnook-fetch-on-change-pending";

Status run_hook(const FetchOptions& o) {
    const std::string marker = o.dir + "/" + kHookPending;
    auto status = platform::run_shell(o.on_change);
    Status result;
    if (!status)
        result = fail("--on-change: " + status.error().message);
    else if (*status != 0)
        result = fail("--on-change command ended with status " + std::to_string(*status));
    if (result) {
        platform::remove_file(marker);
        return result;
    }
    if (auto marked = platform::write_file(marker, "", 0600); !marked)
        say("cannot note the failed --on-change for a retry: " + marked.error().message);
    return fail(result.error().message + "; it runs again at the next fetch");
}

// One fetch into the folder, checked before it replaces anything; the --on-change command
// after a change (or after an earlier run of it failed).
Status sync_once(ApiClient& client, const FetchOptions& o) {
    auto files = client.FetchEntry(o.name);
    if (!files) return std::unexpected(files.error());
    const std::string installed =
        platform::read_file(o.dir + "/" + store::kChainFile).value_or(std::string());
    if (auto usable = CheckFetchedEntry(*files, installed, o.force, std::time(nullptr)); !usable)
        return fail(usable.error().message + "; the files in " + o.dir + " are kept");
    auto changed = WriteEntryIfChanged(o.dir, *files);
    if (!changed) return fail("writing " + o.dir + ": " + changed.error().message);
    const bool hook_pending =
        platform::path_state(o.dir + "/" + kHookPending) == platform::PathState::kExists;
    if (!*changed) {
        if (o.every_seconds == 0) say(o.name + " in " + o.dir + " is up to date");
    } else {
        say(o.name + " written to " + o.dir);
    }
    if (o.on_change.empty() || (!*changed && !hook_pending)) return {};
    return run_hook(o);
}

}  // namespace

int RunFetch(const std::vector<std::string>& args) {
    auto options = ParseFetchOptions(args);
    if (!options) {
        say(options.error().message);
        platform::write_stderr("Try certnook-fetch --help\n");
        return 2;
    }
    const FetchOptions& o = *options;
    if (o.help) {
        platform::write_stdout(FetchUsage());
        return 0;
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
    auto client = ApiClient::Create(o.servers, *key_text, say);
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
