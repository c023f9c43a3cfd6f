// certnook client ...: the API's clients in the store (folder or etcd), managed beside a running
// service, which picks every change up by itself. Every command checks all of its input before
// it writes, so bad input changes nothing.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/store_choice.h"
#include "clients/client_directory.h"
#include "clients/client_key.h"
#include "clients/client_record.h"
#include "clients/inventory.h"
#include "config/yaml_tree.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "store/cert_info.h"
#include "store/entry_files.h"
#include "x509/cert_time.h"

namespace certnook::cli {
namespace {

using std::chrono::sys_seconds;
using clients::ClientRecord;

constexpr const char* kUsage =
    "Usage: certnook client add NAME (--key KEY | --pubkey-file FILE) --entries PATTERN[,...] "
    "[--refresh] [--expires RFC3339|DAYSd]\n"
    "       certnook client set NAME [--entries PATTERN[,...]] [--refresh | --no-refresh] "
    "[--expires RFC3339|DAYSd|never]\n"
    "       certnook client add-key NAME (--key KEY | --pubkey-file FILE)\n"
    "       certnook client remove-key NAME FINGERPRINT\n"
    "       certnook client remove NAME\n"
    "       certnook client list [NAME] [--json]\n"
    "       certnook client export\n"
    "       certnook client import FILE [--prune]";
// Applies when CERTNOOK_CLIENT_STALE_AFTER is unset or empty.
constexpr std::chrono::seconds kDefaultStaleAfter{24 * 3600};

// Rounds down to whole seconds, the precision in which the records hold their times.
sys_seconds now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string utc(sys_seconds t) { return x509::rfc3339_utc(x509::Instant{t, 0}); }

// The words after `client SUB`, with the options this subcommand takes.
struct Words {
    // The words that do not start with "--", in the order typed; need_positional checks how many
    // there are.
    std::vector<std::string> positional;
    // An unset value means the option was not given, which client set relies on to leave that part
    // of a record alone.
    std::optional<std::string> key, pubkey_file, entries, expires;
    // Two flags for refresh, so that client set can tell "switch it off" from "not mentioned".
    bool refresh = false, no_refresh = false, prune = false;
};

// Starts at index 3, since args[2] is the subcommand. An option outside `allowed` ends the
// command, so each subcommand states what it takes and gets the refusal for free. The code here
// and below counts on log::fatal and log::fatalf not returning.
Words parse_words(const std::vector<std::string>& args, const std::set<std::string>& allowed) {
    Words w;
    // Takes the next word as the option's value and moves i onto it, so the loop does not read it
    // again as a positional word. The value is taken as it stands, even if it starts with "--".
    auto value = [&](size_t& i, std::optional<std::string>& into) {
        const std::string& option = args[i];
        if (into) log::fatalf("%s is given twice", option.c_str());
        if (i + 1 >= args.size()) log::fatalf("%s needs a value", option.c_str());
        into = args[++i];
    };
    for (size_t i = 3; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.starts_with("--")) {
            // Checked before the chain below, which therefore needs no error branch of its own.
            if (!allowed.contains(a))
                log::fatalf("client %s does not take %s\n%s", args[2].c_str(), a.c_str(), kUsage);
            if (a == "--key") value(i, w.key);
            else if (a == "--pubkey-file") value(i, w.pubkey_file);
            else if (a == "--entries") value(i, w.entries);
            else if (a == "--expires") value(i, w.expires);
            else if (a == "--refresh") w.refresh = true;
            else if (a == "--no-refresh") w.no_refresh = true;
            else if (a == "--prune") w.prune = true;
            continue;
        }
        w.positional.push_back(a);
    }
    return w;
}

// The count must match exactly; after this call the subcommands index w.positional without further
// checks.
void need_positional(const Words& w, size_t n, const std::vector<std::string>& args) {
    if (w.positional.size() != n)
        log::fatalf("client %s takes %zu argument%s\n%s", args[2].c_str(), n, n == 1 ? "" : "s",
                    kUsage);
}

// add, add-key, remove-key and remove call this before they open the store; set, and list with a
// name, reach it through existing().
void check_name(const std::string& name) {
    if (!clients::valid_client_name(name))
        log::fatalf("bad client name %s: a name is a lower-case letter or digit, then up to 62 "
                    "of a-z, 0-9, '.', '_' and '-'",
                    json::quote(name).c_str());
}

// A config without domains gives an empty list, and check_scope then refuses whatever pattern it
// is given.
std::vector<std::string> configured_entries(const config::AppConfig& config) {
    std::vector<std::string> names;
    for (const auto& d : config.Domains.value_or(std::vector<config::Domain>{}))
        names.push_back(d.Name);
    return names;
}

// The patterns of --entries (or of an imported client), each valid and matching an entry.
Result<std::vector<std::string>> check_scope(const std::vector<std::string>& patterns,
                                             const std::vector<std::string>& entries) {
    // An empty list would leave the client with no entry in its scope.
    if (patterns.empty()) return fail("a client needs at least one entry pattern");
    std::vector<std::string> out;
    for (const std::string& p : patterns) {
        if (auto ok = clients::check_scope_pattern(p); !ok)
            return fail("entry pattern " + json::quote(p) + ": " + ok.error().message);
        // A pattern has to match something configured now, so a misspelt entry is reported at once
        // instead of being stored as a scope that covers nothing.
        bool any = std::any_of(entries.begin(), entries.end(),
                               [&](const std::string& e) { return clients::scope_matches(p, e); });
        if (!any)
            return fail("entry pattern " + json::quote(p) +
                        " matches no configured entry (domains in config.yml)");
        // Repeats are dropped and the first position is kept: a, b, a becomes a, b.
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    return out;
}

// Unlike split_list this keeps empty pieces, so the stray comma in "a.example," reaches
// check_scope_pattern as an empty pattern instead of vanishing unnoticed.
std::vector<std::string> split_patterns(const std::string& text) {
    std::vector<std::string> out;
    for (std::string p : split(text, ',')) {
        while (!p.empty() && p.front() == ' ') p.erase(p.begin());
        while (!p.empty() && p.back() == ' ') p.pop_back();
        out.push_back(p);
    }
    return out;
}

// --expires: an RFC 3339 time or a number of days from now; nullopt for "never" where allowed.
std::optional<sys_seconds> parse_expires(const std::string& text, bool never_allowed,
                                         sys_seconds now) {
    // client add passes never_allowed as false: there, leaving the option out already means no
    // expiry.
    if (text == "never") {
        if (!never_allowed) log::fatal("--expires never goes with client set only");
        return std::nullopt;
    }
    // An RFC 3339 time ends in Z or a numeric offset, so a final 'd' cannot belong to one. "90d"
    // is cut to "90" and gives now plus 90 days.
    if (text.size() >= 2 && text.back() == 'd') {
        long long days = 0;
        // Text that ends in 'd' but holds no valid number stops here and is not tried as a time.
        // The upper limit is a hundred years of 365 days.
        if (!parse_int64(std::string_view(text).substr(0, text.size() - 1), days) || days < 1 ||
            days > 36500)
            log::fatalf("bad --expires %s: a number of days is 1d to 36500d", text.c_str());
        return now + std::chrono::days{days};
    }
    auto t = x509::parse_rfc3339(text);
    if (!t)
        log::fatalf("bad --expires %s: give an RFC 3339 time (2027-01-31T00:00:00Z) or days "
                    "(90d)%s",
                    text.c_str(), never_allowed ? " or never" : "");
    // A time equal to now counts as passed too.
    if (t->seconds <= now) log::fatalf("bad --expires %s: the time has passed", text.c_str());
    return t->seconds;
}

// The raw public key of --key or --pubkey-file (exactly one of them).
std::string key_of(const Words& w) {
    // Neither source silently wins over the other: two are refused here and none on the next line,
    // so below exactly one is set.
    if (w.key && w.pubkey_file) log::fatal("give --key or --pubkey-file, not both");
    if (!w.key && !w.pubkey_file) log::fatal("give the client's public key: --key or --pubkey-file");
    std::string text;
    if (w.key) {
        text = *w.key;
    } else {
        auto read = platform::read_file(*w.pubkey_file);
        if (!read) log::fatalf("cannot read %s: %s", w.pubkey_file->c_str(),
                               read.error().message.c_str());
        // The file's text goes through the same parser as --key, so both take the same key
        // formats.
        text = std::move(*read);
    }
    // From here on the key is in raw form, the form that records hold, that comparisons use and
    // that key_fingerprint takes.
    auto raw = clients::parse_public_key(text);
    if (!raw) log::fatal("the client's key: " + raw.error().message);
    return *raw;
}

struct Loaded {
    // Only the records that could be read; compare with names to find the others.
    clients::ClientSet set;
    std::set<std::string> names;  // every record in the store, readable or not
};

// Reads the store's clients for one command. The texts supply the full list of names, load_clients
// the parsed records. A failure to read either ends the command, so no caller mistakes an
// unreachable store for an empty one.
Loaded load(const store::CertStore& store) {
    auto texts = store.ClientTexts();
    if (!texts) log::fatal("cannot read the clients in " + store.location() + ": " +
                           texts.error().message);
    std::string bad;
    auto set = clients::load_clients(store, &bad);
    if (!set) log::fatal("cannot read the clients in " + store.location() + ": " +
                         set.error().message);
    // Only a warning: one damaged record does not keep the others from being listed or changed.
    if (!bad.empty()) log::linef("[WARNING] client records that cannot be read: %s", bad.c_str());
    Loaded out{std::move(*set), {}};
    for (const auto& [name, text] : *texts) out.names.insert(name);
    return out;
}

// Returns a copy, so a command can change the record freely and nothing reaches the store until it
// calls save. A name that is malformed, unknown or unreadable ends the command.
ClientRecord existing(const Loaded& loaded, const std::string& name) {
    check_name(name);
    auto record = loaded.set.find(name);
    if (!record) {
        // The name is in the store but not among the parsed records; "unknown client" would
        // mislead here, because client add refuses that name as taken.
        if (loaded.names.contains(name))
            log::fatalf("the record of client %s cannot be read; remove it and add it again",
                        name.c_str());
        log::fatalf("unknown client %s", name.c_str());
    }
    return *record;
}

// A key held by another client would let either act as the other.
void check_key_unused(const Loaded& loaded, const std::string& raw, const std::string& self) {
    for (const auto& [name, record] : loaded.set.by_name) {
        if (std::find(record->keys.begin(), record->keys.end(), raw) == record->keys.end())
            continue;
        // Both cases end the command; self only picks the message, so adding a key a second time
        // is not reported as a clash with somebody else.
        if (name == self)
            log::fatalf("client %s has the key %s already", name.c_str(),
                        clients::key_fingerprint(raw).c_str());
        log::fatalf("the key %s is client %s's already", clients::key_fingerprint(raw).c_str(),
                    name.c_str());
    }
}

// `what` fits both messages: "added" gives "client x: added" on success and "client x: not added:
// ..." with the reason on failure.
void save(const store::CertStore& store, const ClientRecord& record, const char* what) {
    if (auto saved = clients::save_client(store, record); !saved)
        log::fatalf("client %s: not %s: %s", record.name.c_str(), what,
                    saved.error().message.c_str());
    log::linef("client %s: %s", record.name.c_str(), what);
}

// Checks the words, key, scope and expiry first, then opens the store and checks the name and key
// against what is there. The single write comes last, so a refusal at any earlier step leaves the
// store as it was.
void add(const CommandContext& ctx) {
    Words w = parse_words(ctx.args, {"--key", "--pubkey-file", "--entries", "--refresh",
                                     "--expires"});
    need_positional(w, 1, ctx.args);
    const std::string& name = w.positional[0];
    check_name(name);
    // One reading of the clock serves the whole command: with --expires 90d the record expires
    // exactly 90 days after its created time.
    const sys_seconds now = now_seconds();
    std::string raw = key_of(w);
    if (!w.entries) log::fatal("client add needs --entries PATTERN[,PATTERN...]");
    auto scope = check_scope(split_patterns(*w.entries), configured_entries(ctx.config));
    if (!scope) log::fatal(scope.error().message);
    // Stays unset without --expires, which the listings show as "never".
    std::optional<sys_seconds> expires;
    if (w.expires) expires = parse_expires(*w.expires, false, now);

    auto store = OpenStore(ctx.config);
    Loaded loaded = load(*store);
    // Looks in names and not in the parsed set, so a record that cannot be read is not overwritten
    // by a new client of the same name.
    if (loaded.names.contains(name))
        log::fatalf("client %s exists already (client set changes it)", name.c_str());
    check_key_unused(loaded, raw, name);
    ClientRecord record;
    record.name = name;
    record.keys = {raw};
    record.entries = std::move(*scope);
    record.refresh = w.refresh;
    record.expires = expires;
    record.created = record.updated = now;
    save(*store, record, "added");
}

// Reads the stored record, changes only the parts whose options were given and saves the whole
// record again; its keys and created time carry over unchanged.
void set(const CommandContext& ctx) {
    Words w = parse_words(ctx.args, {"--entries", "--refresh", "--no-refresh", "--expires"});
    need_positional(w, 1, ctx.args);
    if (w.refresh && w.no_refresh) log::fatal("give --refresh or --no-refresh, not both");
    if (!w.entries && !w.refresh && !w.no_refresh && !w.expires)
        log::fatal("client set changes nothing without --entries, --refresh, --no-refresh or "
                   "--expires");
    const sys_seconds now = now_seconds();
    // Unset means --entries was not given; otherwise the new list replaces the old one as a whole
    // and is not added to it.
    std::optional<std::vector<std::string>> scope;
    if (w.entries) {
        auto checked = check_scope(split_patterns(*w.entries), configured_entries(ctx.config));
        if (!checked) log::fatal(checked.error().message);
        scope = std::move(*checked);
    }
    // Two levels, because "not given" and "never" differ: the outer optional is empty without
    // --expires, while --expires never fills it with an empty inner one.
    std::optional<std::optional<sys_seconds>> expires;
    if (w.expires) expires = parse_expires(*w.expires, true, now);

    auto store = OpenStore(ctx.config);
    // This also checks the name, which this command has not done before.
    ClientRecord record = existing(load(*store), w.positional[0]);
    if (scope) record.entries = std::move(*scope);
    // With neither flag the record keeps the right it has; both together were refused above.
    if (w.refresh) record.refresh = true;
    if (w.no_refresh) record.refresh = false;
    // Copies the inner optional, so "never" clears an expiry set earlier.
    if (expires) record.expires = *expires;
    // Moves forward even if the new values equal the old ones.
    record.updated = now;
    save(*store, record, "changed");
}

// Puts the new key beside the existing ones and takes none away. A client changes keys by adding
// the successor here and dropping the old one with remove_key afterwards.
void add_key(const CommandContext& ctx) {
    Words w = parse_words(ctx.args, {"--key", "--pubkey-file"});
    need_positional(w, 1, ctx.args);
    check_name(w.positional[0]);
    std::string raw = key_of(w);
    auto store = OpenStore(ctx.config);
    Loaded loaded = load(*store);
    ClientRecord record = existing(loaded, w.positional[0]);
    // The client's own name goes in as self, so a key it already holds is refused with a message
    // that says so.
    check_key_unused(loaded, raw, record.name);
    // import_item keeps to the same limit, so neither way of writing a record exceeds it.
    if (record.keys.size() >= clients::kMaxClientKeys)
        log::fatalf("client %s has %zu keys already, the most it may have: remove the old one "
                    "first (client remove-key %s FINGERPRINT)",
                    record.name.c_str(), record.keys.size(), record.name.c_str());
    record.keys.push_back(raw);
    record.updated = now_seconds();
    save(*store, record, ("key " + clients::key_fingerprint(raw) + " added").c_str());
}

void remove_key(const CommandContext& ctx) {
    // An empty set of allowed options: any word that starts with "--" is refused.
    Words w = parse_words(ctx.args, {});
    need_positional(w, 2, ctx.args);
    check_name(w.positional[0]);
    std::string wanted = w.positional[1];
    // A fingerprint typed in capitals matches as well. The lambda takes unsigned char because
    // std::tolower is undefined for negative char values.
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto store = OpenStore(ctx.config);
    ClientRecord record = existing(load(*store), w.positional[0]);
    // The whole fingerprint has to match; a shortened one finds nothing and leads to the message
    // that lists the client's keys.
    auto it = std::find_if(record.keys.begin(), record.keys.end(), [&](const std::string& k) {
        return clients::key_fingerprint(k) == wanted;
    });
    if (it == record.keys.end()) {
        std::vector<std::string> fps;
        for (const auto& k : record.keys) fps.push_back(clients::key_fingerprint(k));
        log::fatalf("client %s has no key %s (its keys: %s)", record.name.c_str(),
                    json::quote(w.positional[1]).c_str(), join(fps, ", ").c_str());
    }
    // Import requires at least one key and add sets one; this keeps removal from breaking that
    // rule.
    if (record.keys.size() == 1)
        log::fatalf("%s is client %s's only key: add its successor first (client add-key), or "
                    "remove the client (client remove %s)",
                    wanted.c_str(), record.name.c_str(), record.name.c_str());
    // The iterator is still good: record is this function's own copy and its keys have not changed
    // since the search.
    record.keys.erase(it);
    record.updated = now_seconds();
    save(*store, record, ("key " + wanted + " removed").c_str());
}

// Goes by the store's names and not by the parsed records, so a record that cannot be read can
// still be removed, as the message in existing() advises.
void remove(const CommandContext& ctx) {
    Words w = parse_words(ctx.args, {});
    need_positional(w, 1, ctx.args);
    const std::string& name = w.positional[0];
    check_name(name);
    auto store = OpenStore(ctx.config);
    Loaded loaded = load(*store);
    if (!loaded.names.contains(name)) log::fatalf("unknown client %s", name.c_str());
    if (auto removed = clients::remove_client(*store, name); !removed)
        log::fatalf("client %s: not removed: %s", name.c_str(), removed.error().message.c_str());
    log::linef("client %s: removed", name.c_str());
}

// ---- list ----

struct Fetched {
    // The domain name the certificate is configured under, also the key for looking up the current
    // certificate.
    std::string entry;
    clients::Sighting last;
    // The serial fetched last is that of the certificate now in the store.
    bool current = false;
    // The verdict of clients::stale, given the time allowed by stale_after().
    bool stale = false;
};

// What the three list formats print about one client. list() works all of it out beforehand, so
// the formats cannot disagree on a state.
struct ClientView {
    // Not owned: it points into the Loaded that list() holds, which has to outlive the views.
    const ClientRecord* record;
    // Unset if the inventories hold nothing for this client or could not be read.
    std::optional<sys_seconds> last_seen;
    std::vector<Fetched> fetched;
    bool expired = false;
    // True as soon as one of the fetched entries is stale.
    bool stale = false;
};

// Expired outranks stale: a client that is both shows as expired.
std::string state_of(const ClientView& v) {
    if (v.expired) return "expired";
    return v.stale ? "stale" : "ok";
}

// The line and text formats show keys by fingerprint only; the JSON list and the export also carry
// the key itself.
std::vector<std::string> fingerprints(const ClientRecord& r) {
    std::vector<std::string> out;
    for (const auto& k : r.keys) out.push_back(clients::key_fingerprint(k));
    return out;
}

// Comma-separated without spaces, to fit one column of list_lines; the JSON and text formats split
// it at the comma again.
std::string rights(const ClientRecord& r) { return r.refresh ? "fetch,refresh" : "fetch"; }

// Builds one array with an object per client. A time that is not set is written as null and not
// left out, so a reader finds the same members in each object.
std::string list_json(const std::vector<ClientView>& views) {
    json::Writer w(4);
    w.begin_array();
    for (const auto& v : views) {
        const ClientRecord& r = *v.record;
        w.begin_object();
        w.member("name", r.name);
        w.key("entries").string_list(r.entries);
        w.key("refresh").boolean(r.refresh);
        // "fetch,refresh" becomes the list fetch, refresh. It is derived from the same flag as the
        // refresh member above, so the two agree.
        w.key("rights").string_list(split(rights(r), ','));
        w.key("keys").begin_array();
        for (const auto& k : r.keys) {
            w.begin_object();
            w.member("fingerprint", clients::key_fingerprint(k));
            w.member("key", clients::format_public_key(k));
            w.end_object();
        }
        w.end_array();
        if (r.expires) w.member("expires", utc(*r.expires));
        else w.key("expires").null();
        w.key("expired").boolean(v.expired);
        w.member("created", utc(r.created));
        w.member("updated", utc(r.updated));
        if (v.last_seen) w.member("last_seen", utc(*v.last_seen));
        else w.key("last_seen").null();
        w.key("stale").boolean(v.stale);
        w.key("fetched").begin_array();
        for (const auto& f : v.fetched) {
            w.begin_object();
            w.member("entry", f.entry);
            w.member("serial", f.last.serial);
            w.member("at", utc(f.last.at));
            w.member("address", f.last.address);
            w.key("current").boolean(f.current);
            w.key("stale").boolean(f.stale);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return w.take() + "\n";
}

// Keeps a missing serial or address visible, so a column is not left blank between two tabs.
std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

// "old" is what remains: not the stored certificate, but not judged stale either.
std::string fetched_state(const Fetched& f) {
    if (f.current) return "current";
    return f.stale ? "stale" : "old";
}

// One "client" line per client, then one "fetched" line per entry it fetched; tab-separated.
std::string list_lines(const std::vector<ClientView>& views) {
    std::string out;
    for (const auto& v : views) {
        const ClientRecord& r = *v.record;
        // Eight columns: the word client, name, entries, rights, fingerprints, expiry, last seen,
        // state. The fetched lines below have seven and repeat the client's name, so each line can
        // be understood by itself.
        out += join({"client", r.name, join(r.entries, ","), rights(r),
                     join(fingerprints(r), ","), r.expires ? utc(*r.expires) : "never",
                     v.last_seen ? utc(*v.last_seen) : "never", state_of(v)},
                    "\t") +
               "\n";
        for (const auto& f : v.fetched)
            out += join({"fetched", r.name, f.entry, or_dash(f.last.serial), utc(f.last.at),
                         or_dash(f.last.address), fetched_state(f)},
                        "\t") +
                   "\n";
    }
    return out;
}

// The layout for people, used when standard output is a terminal; scripts get list_lines or JSON.
std::string list_text(const std::vector<ClientView>& views) {
    std::string out;
    for (const auto& v : views) {
        const ClientRecord& r = *v.record;
        // An ordinary client gets no mark, so only those that need attention stand out.
        out += r.name + (v.expired ? "  (expired)" : v.stale ? "  (STALE)" : "") + "\n";
        out += "  entries:    " + join(r.entries, ", ") + "\n";
        out += "  rights:     " + join(split(rights(r), ','), ", ") + "\n";
        out += "  keys:       " + join(fingerprints(r), ", ") + "\n";
        out += "  expires:    " + (r.expires ? utc(*r.expires) : std::string("never")) + "\n";
        out += "  last seen:  " + (v.last_seen ? utc(*v.last_seen) : std::string("never")) + "\n";
        for (const auto& f : v.fetched)
            out += "  fetched:    " + f.entry + "  serial " + or_dash(f.last.serial) + "  at " +
                   utc(f.last.at) + "  from " + or_dash(f.last.address) + "  " +
                   fetched_state(f) + "\n";
    }
    return out;
}

// A value that cannot be parsed ends the command instead of falling back to the default, so a
// typing error does not quietly change which clients count as stale.
std::chrono::seconds stale_after() {
    auto text = platform::get_env("CERTNOOK_CLIENT_STALE_AFTER");
    if (!text || text->empty()) return kDefaultStaleAfter;
    auto seconds = parse_duration(*text);
    if (!seconds)
        log::fatalf("CERTNOOK_CLIENT_STALE_AFTER: %s", seconds.error().message.c_str());
    return std::chrono::seconds{*seconds};
}

// Joins three sources into views: the client records, the inventories of what each client last
// fetched, and the certificates now in the store. Then it prints them as JSON, text or
// tab-separated lines. It writes nothing to the store.
void list(const CommandContext& ctx) {
    Words w = parse_words(ctx.args, {});
    if (w.positional.size() > 1) log::fatalf("client list takes at most one name\n%s", kUsage);
    // Read before the store is opened, so a bad setting is reported first.
    const auto after = stale_after();
    auto store = OpenStore(ctx.config);
    Loaded loaded = load(*store);
    // Called for its checks alone: a bad, unknown or unreadable name ends the command here instead
    // of giving an empty list.
    if (!w.positional.empty()) (void)existing(loaded, w.positional[0]);
    auto inventories = clients::load_inventories(*store);
    // The records are still worth listing without inventories; each client then shows as last seen
    // "never", with nothing fetched.
    if (!inventories)
        log::linef("[WARNING] the clients' inventories cannot be read: %s",
                   inventories.error().message.c_str());
    const sys_seconds now = now_seconds();
    // Current certificates by entry, filled on first use, so an entry fetched by several clients
    // is looked up only once.
    std::map<std::string, clients::CurrentCert> entries;
    std::vector<ClientView> views;
    for (const auto& [name, record] : loaded.set.by_name) {
        if (!w.positional.empty() && name != w.positional[0]) continue;
        // Starts as never seen and not stale; the inventory below fills in the rest, if there is
        // one.
        ClientView v{record.get(), std::nullopt, {}, record->expired(now), false};
        if (inventories) {
            if (auto it = inventories->find(name); it != inventories->end()) {
                v.last_seen = it->second.last_seen;
                for (const auto& [entry, last] : it->second.entries) {
                    // A failed lookup is remembered too, as an empty CurrentCert, so it is not
                    // repeated for the next client.
                    if (!entries.contains(entry))
                        entries[entry] = clients::current_cert(*store, entry).value_or(
                            clients::CurrentCert{});
                    const clients::CurrentCert& current = entries[entry];
                    Fetched f{entry, last, false, false};
                    // An empty serial means that no current certificate was found for the entry;
                    // nothing may count as current then.
                    f.current = !current.serial.empty() &&
                                clients::same_serial(last.serial, current.serial);
                    f.stale = clients::stale(last, current.serial, current.saved_at, after, now);
                    // Once set it stays set, whatever the entries after it say.
                    v.stale = v.stale || f.stale;
                    v.fetched.push_back(std::move(f));
                }
            }
        }
        views.push_back(std::move(v));
    }
    // Comes before the test for an empty list, so --json gives an array even if there are no
    // clients.
    if (ctx.line.json) {
        platform::write_stdout(list_json(views));
        return;
    }
    if (views.empty()) {
        log::line("No clients are kept in " + store->location() + " (certnook client add)");
        return;
    }
    // Descriptor 1 is standard output: the readable layout on a terminal, one record per line into
    // a pipe or a file.
    platform::write_stdout(platform::is_terminal(1) ? list_text(views) : list_lines(views));
}

// ---- export and import ----

std::string yaml_list(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    // Quoting is needed for patterns such as *.a.example: in YAML an unquoted leading * starts an
    // alias.
    for (const auto& i : items) quoted.push_back(json::quote(i));
    return "[" + join(quoted, ", ") + "]";
}

// Writes the form that import_clients reads, with the five members import_item knows. The created
// and updated times are left out, since import sets them itself.
void export_clients(const CommandContext& ctx) {
    Words w = parse_words(ctx.args, {});
    need_positional(w, 0, ctx.args);
    auto store = OpenStore(ctx.config);
    Loaded loaded = load(*store);
    // An explicit empty list, so the output is still a document that import accepts.
    if (loaded.set.by_name.empty()) {
        platform::write_stdout("clients: []\n");
        return;
    }
    std::string out = "clients:\n";
    for (const auto& [name, r] : loaded.set.by_name) {
        std::vector<std::string> keys;
        for (const auto& k : r->keys) keys.push_back(clients::format_public_key(k));
        out += "  - name: " + json::quote(name) + "\n";
        out += "    keys: " + yaml_list(keys) + "\n";
        out += "    entries: " + yaml_list(r->entries) + "\n";
        out += std::string("    refresh: ") + (r->refresh ? "true" : "false") + "\n";
        // The time is quoted but null is not: import takes a null node as no expiry, and a quoted
        // "null" would be text that fails to parse as a time.
        out += "    expires: " + (r->expires ? json::quote(utc(*r->expires)) : "null") + "\n";
    }
    platform::write_stdout(out);
}

using config::YamlNode;

// Returns the value of the first scalar key with this text, or nullptr if there is none; callers
// decide whether a missing member matters.
const YamlNode* member(const YamlNode& map, const char* key) {
    for (const auto& [k, v] : map.members)
        if (k->kind == YamlNode::Kind::kScalar && k->text == key) return v;
    return nullptr;
}

// A missing member is refused like one of the wrong kind, so the lists read through this function
// are required. `what` names the member in the message.
Result<std::vector<std::string>> scalar_list(const YamlNode* node, const char* what) {
    if (!node || node->kind != YamlNode::Kind::kSequence)
        return fail(std::string(what) + " must be a list");
    std::vector<std::string> out;
    for (const YamlNode* item : node->items) {
        if (item->kind != YamlNode::Kind::kScalar)
            return fail(std::string(what) + " must be a list of texts");
        out.push_back(item->text);
    }
    return out;
}

// One item of the file, checked whole.
Result<ClientRecord> import_item(const YamlNode& item, const std::vector<std::string>& entries) {
    // Failures here are returned and not fatal, so that import_clients can add the file, the
    // item's number and its line.
    if (item.kind != YamlNode::Kind::kMapping) return fail("not a mapping");
    for (const auto& [k, v] : item.members) {
        static const std::set<std::string> known{"name", "keys", "entries", "refresh", "expires"};
        // Refusing unknown members catches misspellings: "expire" would otherwise be ignored and
        // the client stored without an expiry.
        if (k->kind != YamlNode::Kind::kScalar || !known.contains(k->text))
            return fail("unknown member " + json::quote(k->text));
    }
    ClientRecord r;
    const YamlNode* name = member(item, "name");
    if (!name || name->kind != YamlNode::Kind::kScalar) return fail("no name");
    r.name = name->text;
    if (!clients::valid_client_name(r.name)) return fail("bad client name " + json::quote(r.name));
    auto keys = scalar_list(member(item, "keys"), "keys");
    if (!keys) return std::unexpected(keys.error());
    if (keys->empty() || keys->size() > clients::kMaxClientKeys)
        return fail(strprintf("a client has 1 or %zu keys", clients::kMaxClientKeys));
    for (const auto& text : *keys) {
        auto raw = clients::parse_public_key(text);
        if (!raw) return fail("a key: " + raw.error().message);
        // Compared after parsing, so what counts is the key itself and not how it was written.
        if (std::find(r.keys.begin(), r.keys.end(), *raw) != r.keys.end())
            return fail("the key " + clients::key_fingerprint(*raw) + " is given twice");
        r.keys.push_back(*raw);
    }
    auto patterns = scalar_list(member(item, "entries"), "entries");
    if (!patterns) return std::unexpected(patterns.error());
    // The same check as for --entries, so an import fails if a pattern matches no entry configured
    // here, even if it was valid where the file was exported.
    auto scope = check_scope(*patterns, entries);
    if (!scope) return std::unexpected(scope.error());
    r.entries = std::move(*scope);
    // The member may be missing; the record then keeps the value it was constructed with.
    if (const YamlNode* refresh = member(item, "refresh")) {
        if (refresh->kind != YamlNode::Kind::kScalar ||
            (refresh->text != "true" && refresh->text != "false"))
            return fail("refresh must be true or false");
        r.refresh = refresh->text == "true";
    }
    // Missing and null both leave the record without an expiry.
    if (const YamlNode* expires = member(item, "expires");
        expires && expires->kind != YamlNode::Kind::kNull) {
        // Days and "never" are not accepted here. A time in the past is, so an export that
        // contains expired clients can be imported again.
        auto t = expires->kind == YamlNode::Kind::kScalar ? x509::parse_rfc3339(expires->text)
                                                          : std::nullopt;
        if (!t) return fail("expires must be an RFC 3339 time or null");
        r.expires = t->seconds;
    }
    return r;
}

// The times are left out because they differ without any change to the client. The order of keys
// and entries counts: the same patterns in another order are a change.
bool same_content(const ClientRecord& a, const ClientRecord& b) {
    return a.keys == b.keys && a.entries == b.entries && a.refresh == b.refresh &&
           a.expires == b.expires;
}

// Works in three stages: parse and check the file by itself, check it against the store, then
// write. Up to the first write any problem ends the command with the store unchanged. From then on
// a failure is counted and the rest still goes ahead, so a partial result is possible.
void import_clients(const CommandContext& ctx) {
    Words w = parse_words(ctx.args, {"--prune"});
    need_positional(w, 1, ctx.args);
    const std::string& file = w.positional[0];
    auto text = platform::read_file(file);
    if (!text) log::fatalf("cannot read %s: %s", file.c_str(), text.error().message.c_str());
    auto doc = config::parse_yaml_document(*text);
    if (!doc) log::fatalf("%s: %s", file.c_str(), doc.error().message.c_str());
    const YamlNode* root = doc->root;
    // Exactly one member, so a second top-level key is refused instead of being passed over.
    if (!root || root->kind != YamlNode::Kind::kMapping || root->members.size() != 1 ||
        !member(*root, "clients"))
        log::fatalf("%s: the file holds one mapping, clients: [...]", file.c_str());
    const YamlNode* list = member(*root, "clients");
    // A bare "clients:" parses as null and is taken as a list without items; together with --prune
    // that removes all clients.
    if (list->kind != YamlNode::Kind::kSequence && list->kind != YamlNode::Kind::kNull)
        log::fatalf("%s: clients must be a list", file.c_str());

    const auto entries = configured_entries(ctx.config);
    std::vector<ClientRecord> wanted;
    // Raw key to the name of the client that has it in the file. It serves twice: for clashes
    // within the file, and below against clients in the store.
    std::map<std::string, std::string> key_owner;
    for (size_t i = 0; i < list->items.size(); ++i) {
        const YamlNode& item = *list->items[i];
        auto record = import_item(item, entries);
        if (!record)
            log::fatalf("%s: client %zu (line %zu): %s; nothing was changed", file.c_str(), i + 1,
                        item.line, record.error().message.c_str());
        for (const auto& w2 : wanted)
            if (w2.name == record->name)
                log::fatalf("%s: client %s is named twice; nothing was changed", file.c_str(),
                            record->name.c_str());
        for (const auto& k : record->keys) {
            // emplace does not replace an existing owner, so on a clash it->second is the earlier
            // client. import_item has already refused a key repeated within one client, so the two
            // names differ.
            auto [it, fresh] = key_owner.emplace(k, record->name);
            if (!fresh)
                log::fatalf("%s: the key %s is given to %s and %s; nothing was changed",
                            file.c_str(), clients::key_fingerprint(k).c_str(), it->second.c_str(),
                            record->name.c_str());
        }
        wanted.push_back(std::move(*record));
    }

    // Opened only after the whole file has passed its own checks.
    auto store = OpenStore(ctx.config);
    Loaded loaded = load(*store);
    // A key kept by a client the import leaves in place would be shared with another.
    for (const auto& [name, record] : loaded.set.by_name) {
        // A client that the file rewrites or --prune removes loses its stored keys, so they cannot
        // clash. Thus a key can move from client a to client b if the file also lists a, with a
        // different key.
        bool replaced = w.prune || std::any_of(wanted.begin(), wanted.end(),
                                               [&](const auto& r) { return r.name == name; });
        if (replaced) continue;
        for (const auto& k : record->keys)
            if (auto it = key_owner.find(k); it != key_owner.end())
                log::fatalf("%s: the key %s of %s is client %s's already; nothing was changed",
                            file.c_str(), clients::key_fingerprint(k).c_str(), it->second.c_str(),
                            name.c_str());
    }
    // One time for the whole import, so all records it writes carry the same updated time.
    const sys_seconds now = now_seconds();
    int failed = 0;
    for (ClientRecord& record : wanted) {
        auto there = loaded.set.find(record.name);
        // Skipping the write keeps the old updated time, so importing the same file twice changes
        // nothing the second time.
        if (there && same_content(*there, record)) {
            log::linef("client %s: unchanged", record.name.c_str());
            continue;
        }
        // A replaced client keeps the time it was first created. One whose stored record cannot be
        // read is not found by find, so it counts as new and is reported as added.
        record.created = there ? there->created : now;
        record.updated = now;
        if (auto saved = clients::save_client(*store, record); !saved) {
            log::linef("client %s: not saved: %s", record.name.c_str(),
                       saved.error().message.c_str());
            // Counted instead of fatal, so one failed write does not hold back the clients after
            // it.
            ++failed;
            continue;
        }
        log::linef("client %s: %s", record.name.c_str(), there ? "updated" : "added");
    }
    if (w.prune) {
        // Goes through all names in the store, so records that cannot be read are pruned as well
        // unless the file names them.
        for (const std::string& name : loaded.names) {
            if (std::any_of(wanted.begin(), wanted.end(),
                            [&](const auto& r) { return r.name == name; }))
                continue;
            if (auto removed = clients::remove_client(*store, name); !removed) {
                log::linef("client %s: not removed: %s", name.c_str(),
                           removed.error().message.c_str());
                ++failed;
                continue;
            }
            log::linef("client %s: removed", name.c_str());
        }
    }
    // Reported only once everything has been tried. A second run of the same import skips the
    // records already saved as unchanged and retries the others.
    if (failed) log::fatalf("%d client%s could not be changed", failed, failed == 1 ? "" : "s");
}

}  // namespace

// Picks the subcommand by args[2]. The subcommands end the process themselves on an error, so a
// plain return means success.
void clientCommand(const CommandContext& ctx) {
    if (ctx.args.size() < 3) log::fatal(kUsage);
    const std::string& sub = ctx.args[2];
    // This option arrives in ctx.line and not through parse_words, so the subcommands' own lists
    // of allowed options would not refuse it.
    if (ctx.line.json && sub != "list") log::fatal("--json goes with client list only");
    if (sub == "add") return add(ctx);
    if (sub == "set") return set(ctx);
    if (sub == "add-key") return add_key(ctx);
    if (sub == "remove-key") return remove_key(ctx);
    if (sub == "remove") return remove(ctx);
    if (sub == "list") return list(ctx);
    if (sub == "export") return export_clients(ctx);
    if (sub == "import") return import_clients(ctx);
    log::fatalf("unknown client command %s\n%s", sub.c_str(), kUsage);
}

}  // namespace certnook::cli
