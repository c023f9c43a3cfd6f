// certnook store copy FROM TO: every entry (its files byte for byte), the kept ACME accounts and
// the API's clients with their inventories from one store to the other, to move to cluster mode
// and back. Running it again changes
// nothing; an entry whose certificate in TO ends later than the one in FROM is kept.
#include <functional>

#include "cli/commands.h"
#include "cluster/etcd_store.h"
#include "etcd/settings.h"
#include "log/log.h"
#include "store/cert_info.h"
#include "store/folder_store.h"
#include "x509/cert_time.h"

namespace certnook::cli {
namespace {

std::unique_ptr<store::CertStore> open_kind(const std::string& kind,
                                            const config::AppConfig& config) {
    if (kind == "folder") return std::make_unique<store::FolderStore>(config.CertDir);
    auto settings = etcd::etcd_settings_from_env();
    if (!settings) log::fatal(settings.error().message);
    auto store = cluster::EtcdStore::Open(std::move(*settings));
    if (!store) log::fatal(store.error().message);
    return std::move(*store);
}

// The certificate's end as its info.json gives it; the zero time when unknown.
std::chrono::sys_seconds not_after(const std::map<std::string, std::string>& files) {
    store::CertInfo info;
    auto it = files.find(store::kInfoFile);
    if (it != files.end()) (void)store::decode_cert_info(it->second, info);
    return info.Info.NotAfter;
}

std::string utc(std::chrono::sys_seconds t) {
    return t == x509::kZeroTime ? std::string("unknown") : x509::rfc3339_utc(x509::Instant{t, 0});
}

// The client records or the inventories, text for text; what TO holds and FROM lacks stays.
int copy_texts(const char* what, const Result<std::map<std::string, std::string>>& from,
               const Result<std::map<std::string, std::string>>& there,
               const std::function<Status(const std::string&, const std::string&)>& write) {
    if (!from) {
        log::linef("%ss: not copied: %s", what, from.error().message.c_str());
        return 1;
    }
    int failed = 0;
    for (const auto& [name, text] : *from) {
        if (there) {
            auto it = there->find(name);
            if (it != there->end() && it->second == text) {
                log::linef("%s %s: unchanged", what, name.c_str());
                continue;
            }
        }
        if (auto written = write(name, text); !written) {
            log::linef("%s %s: not copied: %s", what, name.c_str(),
                       written.error().message.c_str());
            ++failed;
            continue;
        }
        log::linef("%s %s: copied", what, name.c_str());
    }
    return failed;
}

}  // namespace

void storeCopy(const CommandContext& ctx) {
    const auto& args = ctx.args;
    auto usage = [] { log::fatal("Usage: certnook store copy folder etcd | certnook store copy etcd folder"); };
    if (args.size() != 5 || args[2] != "copy") usage();
    const std::string& from_kind = args[3];
    const std::string& to_kind = args[4];
    auto known = [](const std::string& k) { return k == "folder" || k == "etcd"; };
    if (!known(from_kind) || !known(to_kind) || from_kind == to_kind) usage();
    auto from = open_kind(from_kind, ctx.config);
    auto to = open_kind(to_kind, ctx.config);

    int failed = 0;
    // The accounts first: entries copied without them would make the other store register
    // new ones with the CA.
    auto shared = from->SharedPaths();
    if (!shared) log::fatal("cannot list the accounts in " + from->location() + ": " +
                            shared.error().message);
    for (const std::string& path : *shared) {
        auto text = from->ReadShared(path);
        if (!text || !*text) continue;
        auto there = to->ReadShared(path);
        if (there && *there && **there == **text) continue;
        if (auto written = to->WriteShared(path, **text); !written) {
            log::linef("account %s: not copied: %s", path.c_str(), written.error().message.c_str());
            ++failed;
        } else {
            log::linef("account %s: copied", path.c_str());
        }
    }

    auto names = from->EntryNames();
    if (!names) log::fatal("cannot list the entries in " + from->location() + ": " +
                           names.error().message);
    for (const std::string& name : *names) {
        auto files = from->EntryContent(name);
        if (!files) {
            log::linef("%s: not copied: %s", name.c_str(), files.error().message.c_str());
            ++failed;
            continue;
        }
        // What the target holds now; an entry it cannot read is copied over.
        std::map<std::string, std::string> there;
        if (to->HasFile(name, store::kChainFile))
            if (auto read = to->EntryContent(name)) there = std::move(*read);
        if (there == *files) {
            log::linef("%s: unchanged", name.c_str());
            continue;
        }
        if (!there.empty() && not_after(there) > not_after(*files)) {
            log::linef("%s: kept, the certificate in %s ends later (%s, against %s)",
                       name.c_str(), to_kind.c_str(), utc(not_after(there)).c_str(),
                       utc(not_after(*files)).c_str());
            continue;
        }
        if (auto imported = to->Import(name, *files); !imported) {
            log::linef("%s: not copied: %s", name.c_str(), imported.error().message.c_str());
            ++failed;
            continue;
        }
        log::linef("%s: copied (certificate until %s)", name.c_str(),
                   utc(not_after(*files)).c_str());
    }
    // The clients after the entries their scopes name.
    failed += copy_texts("client", from->ClientTexts(), to->ClientTexts(),
                         [&](const std::string& name, const std::string& text) {
                             return to->WriteClientText(name, text);
                         });
    failed += copy_texts("inventory of client", from->InventoryTexts(), to->InventoryTexts(),
                         [&](const std::string& name, const std::string& text) {
                             return to->WriteInventoryText(name, text);
                         });
    log::linef("%zu %s from %s to %s", names->size(), names->size() == 1 ? "entry" : "entries",
               from->location().c_str(),
               to->location().c_str());
    if (failed) log::fatalf("%d could not be copied", failed);
}

}  // namespace certnook::cli
