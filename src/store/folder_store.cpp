/*
 * Keeps certificate entries as folders under cert_dir_, with record files beside the three main
 * ones, and keeps shared and client files in folders of their own. Save and Import check their
 * input, then go through Replace, which holds an in-process lock and a lock file while it stages,
 * marks and renames. Read takes the same two locks shared and follows the commit mark to choose
 * between staged and final copies. Records, shared files and client JSON are single files, each
 * staged and committed on its own. Stamp and ClientsVersion condense file identities, so a change
 * can be noticed without reading contents.
 */
#include "store/folder_store.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/dir_probe.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/staged_file.h"
#include "store/cert_info.h"
#include "store/entry_checks.h"
#include "store/entry_commit.h"
#include "store/issuance_record.h"
#include "store/record_json.h"
#include "store/revoked_record.h"
#include "store/store_path.h"
#include "x509/description.h"
#include "x509/serial_number.h"

namespace certnook::store {
namespace {

std::string json_quote_name(const std::string& name) { return json::quote(name); }

// An empty stamp means there is no usable identity: either one of the files has none, or a commit
// is marked and the final names may still hold the previous files. Takes no lock itself; Read
// calls it while holding its own.
EntryStamp stamp_of(const std::string& dir) {
    if (commit_marked(dir)) return {};
    std::array<platform::FileIdentity, 3> ids;
    for (size_t i = 0; i < kEntryFiles.size(); ++i) {
        auto id = platform::file_identity(join_path(dir, kEntryFiles[i]));
        if (!id) return {};
        ids[i] = *id;
    }
    return EntryStamp{ids};
}

}  // namespace

FolderStore::FolderStore(std::string cert_dir) : cert_dir_(std::move(cert_dir)) {}

// Nullopt means no problem was found, and a store folder that does not exist yet is not counted as
// one.
std::optional<std::string> FolderStore::Unreadable() const {
    const std::string dir = cert_dir_.empty() ? "." : cert_dir_;
    if (platform::path_state(dir) == platform::PathState::kMissing) return std::nullopt;
    // With an error_code the iterator reports file system errors instead of throwing; one at
    // opening or at a later step ends the loop and is returned below.
    std::error_code ec;
    // Listing reads the folder itself, which a mere stat does not.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    }
    if (!ec) return std::nullopt;
    return "the store " + dir + " cannot be read: " + ec.message();
}

std::string FolderStore::entry_dir(const std::string& name) const {
    // With no CertDir and no name the entry is the working directory itself.
    std::string dir = join_path(cert_dir_, name);
    return dir.empty() ? "." : dir;
}

// A recording failure is only logged, so Save still reports success for a certificate that is
// already on disk.
Status FolderStore::Save(const std::string& name, const IssuedCert& cert) {
    if (auto st = check_save_name(name); !st)
        return fail("Failed to save certificate: " + st.error().message);

    // Everything that can be checked is checked before the entry is touched.
    auto prepared = info_for_save(cert);
    if (!prepared) return std::unexpected(prepared.error());
    // The callback runs inside Replace, still under both locks, so no other save of this entry can
    // slip in between the new files and the records that belong to them.
    return Replace(name, EntryFiles{cert.chain_pem, cert.private_key_pem, *prepared},
                   [](const std::string& dir, const std::string& replaced_serial) -> Status {
                       SettleRevokedRecord(dir, replaced_serial);
                       // The certificate is stored; a record that cannot be updated only
                       // undercounts the budget.
                       auto now = std::chrono::floor<std::chrono::seconds>(
                           std::chrono::system_clock::now());
                       if (auto recorded = RecordIssuance(dir, now); !recorded)
                           log::linef("Failed to record the issuance time in %s: %s",
                                      dir.c_str(), recorded.error().message.c_str());
                       return {};
                   });
}

// Until the commit mark is written, an early return leaves the final files as settle_entry left
// them. The callback's status becomes the result, so an error from it is returned although the new
// files are already in place.
Status FolderStore::Replace(const std::string& name, const EntryFiles& content,
                            const AfterReplace& after) {
    const std::string dir = entry_dir(name);
    // Threads of this process queue here; the lock file further down does the same for other
    // processes. Read takes the two in the same order, which keeps a reader and a saver from each
    // waiting for the lock the other holds.
    std::unique_lock<std::shared_mutex> writer(entry_lock(dir));
    // Locals are destroyed in reverse order, so this must stay declared after writer to go before
    // it.
    SaveCounter counted{saves_};  // counted while the writer lock is still held

    // The lock file lives inside the entry folder, so the folder has to exist before that lock can
    // be taken.
    if (platform::path_state(dir) == platform::PathState::kMissing) {
        if (auto st = platform::make_dir(dir, 0755, true); !st) {
            log::infof("创建目录 %s 失败", dir.c_str());
            return st;
        }
        log::infof("创建目录 %s", dir.c_str());
    }
    // Other processes (an `apply` beside the service) save and read the same entry.
    auto across_processes =
        platform::FileLock::acquire(entry_lock_path(dir), platform::FileLock::Mode::kExclusive);
    if (!across_processes)
        return fail("Failed to save certificate: " + across_processes.error().message);
    // An earlier saver may have died after its mark. Its renames must be finished before the same
    // .tmp names are used again; otherwise readers following the old mark could get a new chain
    // beside the earlier issuance's key.
    if (auto st = settle_entry(dir); !st)
        return fail("Failed to save certificate: " + st.error().message);
    // Which certificate this save replaces decides whether revoked.json stays.
    std::string replaced_serial;
    // Read after settle_entry, so a commit finished just now counts as the one being replaced. A
    // first save, an unreadable chain or one that yields no serial leaves the string empty.
    if (auto old_chain = platform::read_file(join_path(dir, kChainFile)))
        replaced_serial = x509::first_serial_hex(*old_chain).value_or("");

    // The content member refers to the caller's text without copying it, so the array must not
    // outlive the content argument.
    struct EntryFile {
        const char* file;
        const std::string& content;
        unsigned mode;
        const char* failure;  // the message's start, before the system's text
    };
    // The key alone gets 0600, which limits it to its owner; the modes of the other two let other
    // users read them.
    const std::array<EntryFile, 3> files{{
        {kChainFile, content.fullchain, 0755, "Failed to save certificate: "},
        {kKeyFile, content.privkey, 0600, "Failed to save private key: "},
        {kInfoFile, content.info, 0644, "Failed to save certificate info: "},
    }};
    std::array<platform::StagedFile, 3> staged;
    for (size_t i = 0; i < files.size(); ++i) {
        // The staging path is passed explicitly because commit_entry and current_file look for
        // that fixed name: fullchain.pem is staged as .fullchain.pem.tmp.
        auto file = platform::StagedFile::write(join_path(dir, files[i].file), files[i].content,
                                                files[i].mode, staging_path(dir, files[i].file));
        if (!file) return fail(files[i].failure + file.error().message);
        staged[i] = std::move(*file);
    }
    // A directory in a file's place would refuse its rename after the others went through.
    for (size_t i = 0; i < files.size(); ++i) {
        // All three targets are tested before the mark is written. After it, a refused rename
        // would stop finish_renames halfway, and each later settle_entry would meet the same error
        // until the directory was gone.
        std::string target = join_path(dir, files[i].file);
        if (platform::is_directory(target))
            return fail(files[i].failure + target + " is a directory");
    }
    // From here the staged files are the entry, even if this process dies: keep them.
    for (auto& file : staged) file.release();
    // An error here need not mean that the old certificate is still current: once the mark is
    // down, readers take the staged copies even if a rename failed.
    if (auto st = commit_entry(dir); !st)
        return fail("Failed to save certificate: " + st.error().message);
    return after(dir, replaced_serial);
}

// The three main files are swapped as one step; the others in the map follow one by one under the
// same locks. If one of those fails, the entry and the extras already committed stay, and the rest
// are not written.
Status FolderStore::Import(const std::string& name,
                           const std::map<std::string, std::string>& files) {
    if (auto st = check_import(name, files); !st) return st;
    // at() throws on an absent key, so this line relies on check_import to turn away a map that
    // lacks one of the three.
    const EntryFiles three{files.at(kChainFile), files.at(kKeyFile), files.at(kInfoFile)};
    return Replace(name, three, [&files](const std::string& dir, const std::string&) -> Status {
        for (const auto& [file, text] : files) {
            // These were put in place by the commit just before; writing them again here would
            // bypass the staged swap.
            if (file == kChainFile || file == kKeyFile || file == kInfoFile) continue;
            auto staged = platform::StagedFile::write(join_path(dir, file), text, 0644);
            if (!staged) return std::unexpected(staged.error());
            if (auto st = staged->commit(); !st) return st;
        }
        return {};
    });
}

// Gives the same shape of map that Import takes, file name to text. One unreadable file fails the
// whole call, so a partial entry is not returned as if it were complete.
Result<std::map<std::string, std::string>> FolderStore::EntryContent(
    const std::string& name) const {
    namespace fs = std::filesystem;
    auto three = Read(name);
    if (!three) return fail("entry " + name + ": " + fault_text(three.error()));
    std::map<std::string, std::string> files{{kChainFile, three->fullchain},
                                             {kKeyFile, three->privkey},
                                             {kInfoFile, three->info}};
    std::error_code ec;
    const std::string dir = entry_dir(name);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Names already in the map are skipped to keep the texts Read chose; during a marked
        // commit the final name could still hold the previous copy.
        std::string file = it->path().filename().string();
        // Hidden files are the store's own machinery (lock, commit mark, staging).
        if (file.empty() || file[0] == '.' || files.contains(file) || !it->is_regular_file(ec))
            continue;
        auto text = platform::read_file(join_path(dir, file));
        if (!text) return fail(join_path(dir, file) + ": " + text.error().message);
        files[file] = std::move(*text);
    }
    if (ec) return fail("cannot list " + dir + ": " + ec.message());
    return files;
}

// Paths are relative to the store, in the form ReadShared and WriteShared take, and sorted because
// directory order is unspecified. A missing folder gives an empty list.
Result<std::vector<std::string>> FolderStore::SharedPaths() const {
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    const std::string folder = shared_location(kSharedAccountFolder);
    if (platform::path_state(folder) == platform::PathState::kMissing) return paths;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string file = it->path().filename().string();
        if (file.empty() || file[0] == '.' || !it->is_regular_file(ec)) continue;
        paths.push_back(std::string(kSharedAccountFolder) + "/" + file);
    }
    if (ec) return fail("cannot list " + folder + ": " + ec.message());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Files are read in the order chain, key, info, and the first failure decides the fault. The stamp
// is set only on success, before the locks are let go, so that it belongs to the texts returned.
std::expected<EntryFiles, EntryFault> FolderStore::Read(const std::string& name,
                                                     EntryStamp* stamp) const {
    if (!readable_entry_name(name)) return std::unexpected(EntryFault::kNoEntry);
    const std::string dir = entry_dir(name);
    // Checked before taking a lock so that unknown names never add entries to the lock map.
    if (platform::path_state(dir) == platform::PathState::kMissing)
        return std::unexpected(EntryFault::kNoEntry);
    std::shared_lock<std::shared_mutex> reader(entry_lock(dir));
    // Without the lock file (a folder this process may not write to) the read goes unguarded.
    auto across_processes =
        platform::FileLock::acquire(entry_lock_path(dir), platform::FileLock::Mode::kShared);
    // Looked up once and used for all three files, so they follow the same rule. With the mark
    // set, info.json is read from .info.json.tmp if that exists, and otherwise from info.json,
    // because it has already been renamed.
    const bool marked = commit_marked(dir);
    EntryFiles files;
    auto fullchain = platform::read_file(current_file(dir, kChainFile, marked));
    if (!fullchain) return std::unexpected(EntryFault::kChain);
    auto privkey = platform::read_file(current_file(dir, kKeyFile, marked));
    if (!privkey) return std::unexpected(EntryFault::kKey);
    auto info = platform::read_file(current_file(dir, kInfoFile, marked));
    if (!info) return std::unexpected(EntryFault::kInfo);
    files.fullchain = std::move(*fullchain);
    files.privkey = std::move(*privkey);
    files.info = std::move(*info);
    // With the mark set the texts may have come from staged copies, which the identities of the
    // final names would not describe.
    if (stamp) *stamp = marked ? EntryStamp{} : stamp_of(dir);
    return files;
}

bool FolderStore::IsComplete(const config::Domain& domain) const {
    // Held across all of ValidExist's separate checks, so that a save in this process does not
    // change the folder between two of them.
    auto reader = lock_for_read(domain.Name);
    return ValidExist(entry_dir(domain.Name), domain);
}

CertInfoDetails FolderStore::Validity(const config::Domain& domain) const {
    auto reader = lock_for_read(domain.Name);
    return ParseCertInfo(join_path(entry_dir(domain.Name), kInfoFile), domain).Info;
}

// Reads no file contents. A name that is not readable gives the same empty stamp as an unfinished
// commit or an absent file.
EntryStamp FolderStore::Stamp(const std::string& name) const {
    if (!readable_entry_name(name)) return {};
    return stamp_of(entry_dir(name));
}

bool FolderStore::HasFile(const std::string& name, const char* file) const {
    return ExistFile(entry_dir(name), file);
}

Status FolderStore::CheckWritable(const std::string& name) const {
    const std::string dir = entry_dir(name);
    if (auto writable = platform::probe_writable_dir(dir); !writable)
        return fail("certificate folder " + dir + " is not writable: " + writable.error().message);
    return {};
}

Result<std::optional<std::string>> FolderStore::ReadRecord(const std::string& name,
                                                           const char* file) const {
    return read_record_text(join_path(entry_dir(name), file));
}

Status FolderStore::WriteRecord(const std::string& name, const char* file,
                                const std::string& text) const {
    if (auto st = check_save_name(name); !st) return st;
    const std::string dir = entry_dir(name);
    // A record never creates an entry: with no folder there, nothing is written and success is
    // returned.
    if (!platform::is_directory(dir)) return {};
    auto reader = lock_for_read(name);
    // Under the entry's shared lock file, so a save's clean-up never takes the temporary file;
    // without the lock file (a folder this process may not write to) the write fails below.
    auto across_processes =
        platform::FileLock::acquire(entry_lock_path(dir), platform::FileLock::Mode::kShared);
    auto staged = platform::StagedFile::write(join_path(dir, file), text, 0644);
    if (!staged) return std::unexpected(staged.error());
    return staged->commit();
}

Status FolderStore::RemoveRecord(const std::string& name, const char* file) const {
    const std::string path = join_path(entry_dir(name), file);
    // Removing a record that is not there is a success, so the call can be repeated.
    if (platform::path_state(path) == platform::PathState::kMissing) return {};
    if (!platform::remove_file(path)) return fail("cannot remove " + path);
    return {};
}

std::string FolderStore::shared_location(const std::string& path) const {
    return cert_dir_ + "/" + path;
}

Result<std::optional<std::string>> FolderStore::ReadShared(const std::string& path) const {
    return read_record_text(shared_location(path));
}

Status FolderStore::WriteShared(const std::string& path, const std::string& text) const {
    const std::string file = shared_location(path);
    const std::string folder = platform::dir_name(file);
    // A folder made here gets 0700 and the file below 0600, so shared files are kept to the owning
    // user.
    if (platform::path_state(folder) == platform::PathState::kMissing) {
        if (auto made = platform::make_dir(folder, 0700, true); !made) return made;
    }
    auto staged = platform::StagedFile::write(file, text, 0600, {}, true);
    if (!staged) return std::unexpected(staged.error());
    return staged->commit();
}

// A folder is listed once its fullchain.pem is there, whether or not the other two files are. One
// whose first save is still staging has only the hidden copy and is left out.
Result<std::vector<std::string>> FolderStore::EntryNames() const {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    const std::string root = cert_dir_.empty() ? "." : cert_dir_;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Hidden folders hold the store's own files (the accounts), not entries.
        if (name.empty() || name[0] == '.' || !it->is_directory(ec)) continue;
        if (platform::path_state(join_path(root, name + "/" + kChainFile)) ==
            platform::PathState::kMissing)
            continue;
        names.push_back(std::move(name));
    }
    if (ec) return fail("cannot list " + root + ": " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

std::string FolderStore::clients_dir() const {
    return join_path(cert_dir_.empty() ? "." : cert_dir_, kClientsFolder);
}

// Lies inside the clients folder without mixing with the client records, since JsonTexts takes
// only regular files ending in .json and does not descend.
std::string FolderStore::inventory_dir() const { return join_path(clients_dir(), "inventory"); }

// Texts are returned unparsed, keyed by name. A missing folder gives an empty map, while a failed
// listing or read gives an error rather than part of the records.
Result<std::map<std::string, std::string>> FolderStore::JsonTexts(const std::string& dir) const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> texts;
    if (platform::path_state(dir) == platform::PathState::kMissing) return texts;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string file = it->path().filename().string();
        if (!file.ends_with(".json") || !it->is_regular_file(ec)) continue;
        // Cuts the five characters of ".json": laptop.json has 11, so the first 6 give laptop.
        std::string name = file.substr(0, file.size() - 5);
        // Staged files and anything else not named as a record are not records.
        if (!plain_file_name(name)) continue;
        auto text = platform::read_file(join_path(dir, file));
        if (!text) {
            // Removed between the listing and the read: not there.
            if (platform::path_state(join_path(dir, file)) == platform::PathState::kMissing)
                continue;
            return fail(join_path(dir, file) + ": " + text.error().message);
        }
        texts[name] = std::move(*text);
    }
    if (ec) return fail("cannot list " + dir + ": " + ec.message());
    return texts;
}

Status FolderStore::WriteJson(const std::string& dir, const std::string& name,
                              const std::string& text) const {
    // The name becomes part of the path, so it is checked before anything is created. JsonTexts
    // applies the same test, so a record written here is not skipped there.
    if (!plain_file_name(name)) return fail(json_quote_name(name) + " is not a plain name");
    if (platform::path_state(dir) == platform::PathState::kMissing) {
        if (auto made = platform::make_dir(dir, 0755, true); !made) return made;
    }
    auto staged = platform::StagedFile::write(join_path(dir, name + ".json"), text, 0644);
    if (!staged) return std::unexpected(staged.error());
    return staged->commit();
}

Result<std::map<std::string, std::string>> FolderStore::ClientTexts() const {
    return JsonTexts(clients_dir());
}

Result<std::map<std::string, std::string>> FolderStore::InventoryTexts() const {
    return JsonTexts(inventory_dir());
}

Status FolderStore::WriteClientText(const std::string& name, const std::string& text) const {
    auto written = WriteJson(clients_dir(), name, text);
    // Counted after the write and whatever its outcome. Counting first would let a caller pair the
    // new version with the old text and go on using it.
    client_writes_.fetch_add(1, std::memory_order_acq_rel);
    return written;
}

// Leaves client_writes_ alone, because ClientsVersion follows the client records and not the
// inventories.
Status FolderStore::WriteInventoryText(const std::string& client, const std::string& text) const {
    return WriteJson(inventory_dir(), client, text);
}

Status FolderStore::RemoveClientText(const std::string& name) const {
    if (!plain_file_name(name)) return fail(json_quote_name(name) + " is not a plain name");
    client_writes_.fetch_add(1, std::memory_order_acq_rel);
    // The record first: a client without its inventory is whole, an inventory alone is inert.
    for (const std::string& path : {join_path(clients_dir(), name + ".json"),
                                    join_path(inventory_dir(), name + ".json")}) {
        // A missing file is passed over, so a call repeated after a failure goes on with what is
        // left.
        if (platform::path_state(path) == platform::PathState::kMissing) continue;
        if (!platform::remove_file(path)) return fail("cannot remove " + path);
    }
    return {};
}

// Changes when the client records may have changed, without listing them. The counter covers
// writes made through this object; the folder's identity covers other processes, whose renames and
// removals update its timestamps.
uint64_t FolderStore::ClientsVersion() const {
    // FNV-1a over what is mixed in.
    uint64_t h = 1469598103934665603ull;
    // Feeds in all eight bytes of v, lowest first: 0x0102 goes in as 0x02, 0x01 and then six
    // zeros.
    auto mix = [&h](unsigned long long v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 1099511628211ull;
        }
    };
    mix(client_writes_.load(std::memory_order_acquire));
    if (auto id = platform::file_identity(clients_dir())) {
        mix(id->device);
        mix(id->inode);
        mix(static_cast<unsigned long long>(id->size));
        mix(static_cast<unsigned long long>(id->modified_ns));
        mix(static_cast<unsigned long long>(id->changed_ns));
        // Two changes within one timestamp tick can leave the folder's times equal, so while the
        // latest is under two seconds old the current second is mixed in too and the value keeps
        // moving. With the latest change at 10.0 s, calls at 10.4 and 11.2 mix in 10 and 11; from
        // 12.0 on nothing is added and the value settles.
        const long long now = platform::wall_clock_ns();
        const long long latest = std::max(id->modified_ns, id->changed_ns);
        constexpr long long kTick = 2'000'000'000;  // coarser than any file system's timestamps
        if (latest > now - kTick) mix(static_cast<unsigned long long>(now / 1'000'000'000));
    } else {
        // Without a folder identity only the counter can move the value.
        mix(0);
    }
    return h;
}

namespace {
// Holds no resource, so there is nothing to lose or release and held() can be constant.
struct FolderClaim final : EntryClaim {
    bool held() const override { return true; }
};
}  // namespace

// Grants each claim at once, whatever the name; savers of one entry are kept apart by the locks in
// Replace instead.
Result<ClaimOutcome> FolderStore::Claim(const std::string&) {
    return ClaimOutcome{std::make_unique<FolderClaim>(), "", 0};
}

}  // namespace certnook::store
