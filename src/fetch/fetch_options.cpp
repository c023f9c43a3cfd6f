/*
 * Turns the command line into a FetchOptions value. ParseFetchOptions walks the arguments once,
 * storing option values and collecting the remaining words, then reads those words as keygen or as
 * SERVER with an optional NAME DIR and refuses combinations that do not fit. The SERVER word goes
 * through parse_servers, which hands its addresses to parse_server for normalizing. ResolveClient
 * is a second step on the parsed result: it fills in the client and key file from the environment
 * and checks them against the server list, so it has to run before either is used. Both steps stop
 * at the first problem with an error.
 */
#include "fetch/fetch_options.h"

#include <algorithm>

#include "base/duration.h"
#include "base/strings.h"
#include "clients/client_record.h"
#include "etcd/settings.h"
#include "fetch/request_signer.h"
#include "platform/env.h"

namespace certnook::fetch {

std::string FetchUsage() {
    return "Usage: certnook-fetch SERVER NAME DIR [options]   write NAME's fullchain.pem,\n"
           "                                                  privkey.pem and info.json to DIR\n"
           "       certnook-fetch SERVER --list [options]     print the configured entries\n"
           "       certnook-fetch SERVER --refresh NAME       have the service issue NAME now\n"
           "       certnook-fetch keygen FILE                 write a new client key to FILE\n"
           "                                                  and print its public key\n"
           "\n"
           "SERVER is the service's address, e.g. http://host:10000. Several instances\n"
           "serving the same store go comma-separated (http://a:10000,http://b:10000): each\n"
           "request goes to the one that answered last, and to the next when one cannot be\n"
           "reached or answers with HTTP 5xx.\n"
           "Options (anywhere on the line):\n"
           "  --pubkey TEXT       the service's public key, as `certnook pubkey` prints it\n"
           "  --pubkey-file PATH  the same, read from a file (or set CERTNOOK_PUBKEY)\n"
           "  --client NAME       sign every request as this client of the service\n"
           "                      (or set CERTNOOK_FETCH_CLIENT)\n"
           "  --key-file FILE     the client's private key, as keygen wrote it\n"
           "                      (or set CERTNOOK_FETCH_KEY_FILE); goes with --client\n"
           "  --every DURATION    keep DIR in sync: fetch again every DURATION (30s, 10m, 1h, 1d)\n"
           "  --on-change CMD     run CMD with /bin/sh after the files changed\n"
           "                      (e.g. 'systemctl reload nginx'); one that fails is run\n"
           "                      again at the next fetch until it succeeds\n"
           "  --force             install the fetched certificate even when it is older than\n"
           "                      the installed one\n"
           "  -h, --help          this text\n"
           "Files are replaced atomically and only when their content changed; privkey.pem\n"
           "gets mode 0600. A fetched entry replaces nothing unless its chain parses, its key\n"
           "belongs to its certificate, the certificate is valid now and not older than the\n"
           "installed one.\n"
           "keygen writes FILE with mode 0600 (never over an existing file) and prints the\n"
           "public key line to register with `certnook client add NAME --key LINE --entries ...`.\n";
}

namespace {

// One address of SERVER, as a prefix of the API's paths: "http://host:port[/path]".
Result<std::string> parse_server(std::string text) {
    if (text.find("://") == std::string::npos) text = "http://" + text;
    while (!text.empty() && text.back() == '/') text.pop_back();
    // A path in front of the API's own (a proxy's prefix) is kept; query, fragment and any
    // space cannot stand before the path we append.
    const size_t path = text.find('/', text.find("://") + 3);
    const std::string prefix = text.substr(path == std::string::npos ? text.size() : path);
    if (prefix.find_first_of("?# \t\r\n") != std::string::npos)
        return fail("want no query, fragment or space in the path");
    auto origin = etcd::parse_endpoint(text.substr(0, text.size() - prefix.size()));
    if (!origin) return std::unexpected(origin.error());
    return *origin + prefix;
}

// Keeps the addresses in the order given; one bad address fails the whole word.
Result<std::vector<std::string>> parse_servers(const std::string& word) {
    std::vector<std::string> servers;
    const std::vector<std::string> pieces = split(word, ',');
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Named by place, not echoed: another address of the word may hold a password.
        const std::string place = strprintf("address %zu of SERVER", i + 1);
        if (pieces[i].empty())
            return fail(place + " is empty (separate addresses with single commas)");
        // Has to come before parse_server, whose failure message quotes the address: one with a
        // user name and password is turned away before it could be echoed. An "@" inside the path
        // is refused as well.
        if (pieces[i].find('@') != std::string::npos)
            return fail(place + " holds a user name: the service takes none");
        auto server = parse_server(pieces[i]);
        if (!server)
            return fail("unusable address \"" + pieces[i] + "\": " + server.error().message);
        if (std::find(servers.begin(), servers.end(), *server) != servers.end())
            return fail(*server + " is given twice in SERVER");
        servers.push_back(std::move(*server));
    }
    return servers;
}

}  // namespace

Result<long long> ParseDuration(const std::string& text) {
    return parse_duration(text);
}

// Words are judged only after the loop, which is why options may stand before, between or after
// them. An option given twice keeps its last value.
Result<FetchOptions> ParseFetchOptions(const std::vector<std::string>& args) {
    FetchOptions o;
    std::vector<std::string> words;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // An empty argument and a lone "-" count as words. After "--" everything does, so a NAME
        // or DIR may start with a dash.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // "--opt=value" and "--opt value" alike.
        std::optional<std::string> inline_value;
        // Split at the first "=" only: "--on-change=A=1 cmd" gives the value "A=1 cmd". The name
        // is cut back so the comparisons below match it, while args[i] keeps the full text for the
        // unknown option message.
        if (auto eq = arg.find('='); starts_with(arg, "--") && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Advances i when it takes the next argument, so the loop does not see that one again. The
        // argument is taken even if it starts with a dash: "--client --list" names a client
        // "--list". "--client=" yields an empty value, which later checks treat as not given.
        auto value = [&](std::string& out) -> Status {
            if (inline_value) {
                out = *inline_value;
            } else if (i + 1 < args.size()) {
                out = args[++i];
            } else {
                return fail(arg + " needs a value");
            }
            return {};
        };
        Status got;
        std::string every;
        if (arg == "-h" || arg == "--help") {
            o.help = true;
        } else if (arg == "--list" && !inline_value) {
            // The switches take no value, so "--list=yes" matches no branch and ends as an unknown
            // option.
            o.list = true;
        } else if (arg == "--force" && !inline_value) {
            o.force = true;
        } else if (arg == "--refresh") {
            got = value(o.refresh);
        } else if (arg == "--pubkey") {
            got = value(o.pubkey);
        } else if (arg == "--pubkey-file") {
            got = value(o.pubkey_file);
        } else if (arg == "--client") {
            got = value(o.client);
        } else if (arg == "--key-file") {
            got = value(o.key_file);
        } else if (arg == "--on-change") {
            got = value(o.on_change);
        } else if (arg == "--every") {
            // Goes through a local string because the option is kept as seconds: "10m" is stored
            // as 600.
            got = value(every);
            if (got) {
                auto seconds = ParseDuration(every);
                if (!seconds) return std::unexpected(seconds.error());
                o.every_seconds = *seconds;
            }
        } else {
            return fail("unknown option " + args[i]);
        }
        if (!got) return std::unexpected(got.error());
    }
    // Tested after the loop, so an unknown option or a missing value is still reported beside
    // --help, but missing words are not.
    if (o.help) return o;

    if (!words.empty() && words[0] == "keygen") {
        if (words.size() != 2) return fail("keygen takes one FILE: certnook-fetch keygen FILE");
        // A new option has to be added to this list too, or keygen would silently accept it.
        if (o.list || o.force || o.every_seconds > 0 || !o.refresh.empty() || !o.pubkey.empty() ||
            !o.pubkey_file.empty() || !o.on_change.empty() || !o.client.empty() ||
            !o.key_file.empty())
            return fail("keygen takes no options: certnook-fetch keygen FILE");
        if (words[1].empty()) return fail("keygen needs a FILE name");
        // Returns before SERVER is parsed, leaving `servers` empty; a caller must look at
        // keygen_file before using the addresses.
        o.keygen_file = words[1];
        return o;
    }
    if (words.empty()) return fail("the service's address is missing (e.g. http://host:10000)");
    auto servers = parse_servers(words[0]);
    if (!servers) return std::unexpected(servers.error());
    o.servers = std::move(*servers);
    // A single word leaves name and dir empty, which is enough for --list and --refresh.
    if (words.size() == 3) {
        o.name = words[1];
        o.dir = words[2];
    } else if (words.size() == 2) {
        return fail("NAME and DIR go together: certnook-fetch SERVER NAME DIR");
    } else if (words.size() > 3) {
        return fail("unexpected argument " + words[3]);
    }
    // --refresh may stand together with NAME DIR or with --list; only --list and NAME DIR exclude
    // each other.
    if (o.refresh.empty() && !o.list && o.name.empty())
        return fail("nothing to do: give NAME DIR, --list or --refresh NAME");
    if (o.list && !o.name.empty()) return fail("--list takes no NAME DIR");
    // These three act on the files in DIR, so they mean nothing for --list or --refresh alone.
    if ((o.every_seconds > 0 || !o.on_change.empty() || o.force) && o.dir.empty())
        return fail("--every, --on-change and --force need NAME DIR");
    return o;
}

// Changes `o` in place, also when it then fails. On success client and key_file are both empty or
// both set. A variable that is unset and one that is empty have the same effect.
Status ResolveClient(FetchOptions& o) {
    // Each option overrides its own variable: a line may name another client and key while
    // the environment holds the machine's usual pair.
    if (o.client.empty()) o.client = platform::get_env("CERTNOOK_FETCH_CLIENT").value_or("");
    if (o.key_file.empty())
        o.key_file = platform::get_env("CERTNOOK_FETCH_KEY_FILE").value_or("");
    // No identity at all is valid: requests go unsigned, and the server paths need no signing
    // check.
    if (o.client.empty() && o.key_file.empty()) return {};
    if (o.key_file.empty())
        return fail("client " + o.client +
                    " needs its private key: --key-file FILE (or CERTNOOK_FETCH_KEY_FILE)");
    if (o.client.empty())
        return fail("the key file " + o.key_file +
                    " needs the client's name: --client NAME (or CERTNOOK_FETCH_CLIENT)");
    // Covers a name from the environment as well as one from the line.
    if (!clients::valid_client_name(o.client))
        return fail("\"" + o.client +
                    "\" is not a client name (lower-case letters, digits, \".\", \"_\" and "
                    "\"-\", starting with a letter or digit, at most 63 characters)");
    // Every address is checked, not just the first, since a request may move on to any of them.
    // The message gives the position and the reason without quoting the address.
    for (size_t i = 0; i < o.servers.size(); ++i) {
        if (auto signable = CheckSignablePath(o.servers[i]); !signable)
            return fail(strprintf("address %zu of SERVER cannot be signed for: %s", i + 1,
                                  signable.error().message.c_str()));
    }
    return {};
}

}  // namespace certnook::fetch
