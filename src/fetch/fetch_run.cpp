#include "fetch/fetch_run.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "fetch/api_client.h"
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

Result<std::string> public_key_text(const FetchOptions& o) {
    if (!o.pubkey.empty() && !o.pubkey_file.empty())
        return fail("give the public key once: --pubkey or --pubkey-file");
    if (!o.pubkey_file.empty()) {
        auto text = platform::read_file(o.pubkey_file);
        if (!text) return fail("reading the public key: " + text.error().message);
        return *text;
    }
    if (!o.pubkey.empty()) return o.pubkey;
    return platform::get_env("CERTNOOK_PUBKEY").value_or("");
}

// One fetch into the folder; the --on-change command after a change.
Status sync_once(ApiClient& client, const FetchOptions& o) {
    auto files = client.FetchEntry(o.name);
    if (!files) return std::unexpected(files.error());
    auto changed = WriteEntryIfChanged(o.dir, *files);
    if (!changed) return fail("writing " + o.dir + ": " + changed.error().message);
    if (!*changed) {
        if (o.every_seconds == 0) say(o.name + " in " + o.dir + " is up to date");
        return {};
    }
    say(o.name + " written to " + o.dir);
    if (o.on_change.empty()) return {};
    auto status = platform::run_shell(o.on_change);
    if (!status) return fail("--on-change: " + status.error().message);
    if (*status != 0)
        return fail("--on-change command ended with status " + std::to_string(*status));
    return {};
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
    auto client = ApiClient::Create(o.server, *key_text);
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
