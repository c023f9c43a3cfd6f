/*
 * Holds the program's usage and version texts and picks between them by a single word.
 * HelpOrVersion compares the word with fixed spellings and returns the finished text, or nullopt
 * when the word is something else. It needs no configuration, store or parsed command line, which
 * is what lets it answer before start-up. The texts are built from string literals at compile
 * time, so changing either one means rebuilding the program.
 */
#include "cli/help.h"

#ifndef CERTNOOK_VERSION
// Used when the build does not define the macro; VersionText then gives "certnook unknown". A
// definition from the build has to be a quoted string literal as well, because it is joined to its
// neighbours as adjacent literals. A bare 1.2 would not compile there.
#define CERTNOOK_VERSION "unknown"
#endif

namespace certnook::cli {

// Ends with its own newline, as HelpText does, so a caller can write either text out unchanged.
std::string VersionText() {
    return "certnook " CERTNOOK_VERSION "\n";
}

// One long literal made of adjacent pieces, so each piece needs its own \n or it runs into the
// next. Descriptions start after 19 characters: two spaces, then a name of up to 16 characters and
// at least one space. "help, -h, --help" is exactly 16 and just fits; "service uninstall" is 17,
// so its description moves to the next line. The text is written by hand and nothing compares it
// with ParseCommandLine, so a new or changed option has to be edited in both places.
std::string HelpText() {
    return "Usage: certnook [-C DIR] [COMMAND [ARGUMENT]] [--staging]\n"
           "\n"
           "Commands:\n"
           "  (none), block    run the service in the foreground\n"
           "  start            start the service in the background\n"
           "  stop             stop the running service through certnook.sock\n"
           "  status           tell whether the background service runs (exit status 0: it\n"
           "                   runs, 3: it does not, 1: cannot tell)\n"
           "  -s WORD          send WORD to the running service\n"
           "  apply NAME       issue the certificate of the entry NAME now\n"
           "  apply --dry-run NAME\n"
           "                   the whole issuance against the staging directory, nothing stored\n"
           "  revoke NAME [--reason R] [--no-renew]\n"
           "                   revoke the certificate of the entry NAME at the CA (R: an RFC 5280\n"
           "                   reason such as keyCompromise; default unspecified), then issue a\n"
           "                   new one unless --no-renew\n"
           "  init OPTIONS     write config.yml without questions (certnook init --help)\n"
           "  dump             print the configuration as JSON, secrets masked\n"
           "  domains          print the configured certificate entries\n"
           "  list [--json]    each entry's certificate end, next renewal and why, and its last\n"
           "                   attempt, from the store (aligned on a terminal, tab-separated in\n"
           "                   a pipe, --json: a JSON array; on standard output)\n"
           "  store copy FROM TO\n"
           "                   copy every entry, the kept ACME accounts and the API's clients\n"
           "                   from one store to the other (folder etcd, or etcd folder), byte\n"
           "                   for byte; an entry whose certificate there ends later is kept\n"
           "  client add NAME (--key KEY | --pubkey-file FILE) --entries PATTERN[,...]\n"
           "                   [--refresh] [--expires RFC3339|DAYSd]\n"
           "                   add a client of the API (its Ed25519 public key and scope)\n"
           "  client set NAME [--entries ...] [--refresh|--no-refresh] [--expires ...|never]\n"
           "  client add-key NAME (--key KEY | --pubkey-file FILE)\n"
           "  client remove-key NAME FINGERPRINT\n"
           "  client remove NAME\n"
           "  client list [NAME] [--json]\n"
           "                   each client's scope, rights, keys, expiry, last sighting and\n"
           "                   whether it holds its entries' current certificates\n"
           "  client export    the clients as YAML on standard output\n"
           "  client import FILE [--prune]\n"
           "                   add and update the clients the YAML file names (--prune: remove\n"
           "                   the others); nothing changes when any item is bad\n"
           "  pubkey [--raw]   print the API's RSA public key (--raw: the bare key on standard\n"
           "                   output, for certnook-fetch --pubkey-file)\n"
           "  service install  Windows: register with the Service Control Manager (as\n"
           "                   administrator); it starts at boot and works in the home folder\n"
           "  service uninstall\n"
           "                   Windows: stop the registered service if it runs, and remove it\n"
           "  help, -h, --help this text\n"
           "  version, -V, --version\n"
           "                   the version\n"
           "\n"
           "Options:\n"
           "  -C DIR           work in DIR (before the command; also CERTNOOK_HOME=DIR)\n"
           "  --staging        issue from the certificate authority's staging directory\n"
           "                   (apply, revoke, block, start; CERTNOOK_ACME_STAGING_DIRECTORY\n"
           "                   replaces it)\n"
           "\n"
           "Files (in the home folder: -C DIR, CERTNOOK_HOME, else the working directory):\n"
           "  config.yml       settings, or the file named by CERTNOOK_CONF_FILE; made by init\n"
           "                   or a short dialogue when missing (mode 0600: it holds secrets)\n"
           "  cert/NAME/       fullchain.pem, privkey.pem, info.json (certdir in config.yml)\n"
           "  cert/.acme-accounts/\n"
           "                   the ACME accounts, one owner-only file per directory and e-mail\n"
           "  cert/.clients/   the API's clients, one NAME.json each, and inventory/\n"
           "  cert/NAME/revoked.json\n"
           "                   the certificate revoke revoked, until the save after the next\n"
           "  log/out.log      the background service's standard output (API request log)\n"
           "  log/err.log      the background service's log lines\n"
           "  certnook.pid     ID of the background service (written by start)\n"
           "  certnook.sock    control socket of the running service\n"
           "  certnook.lock    locked by the running service: one service per folder\n"
           "\n"
           "Without a home folder, the background service works in the folder of this\n"
           "executable, and start, stop, status and -s meet it only when run from there.\n";
}

// The match is exact and case-sensitive: "-V" gives the version, while "-v" and an empty word give
// nullopt. The help of a single command is not answered here: for `certnook init --help` the
// command word is "init", and initConfig prints that usage itself.
std::optional<std::string> HelpOrVersion(const std::string& word) {
    if (word == "help" || word == "-h" || word == "--help") return HelpText();
    if (word == "version" || word == "--version" || word == "-V") return VersionText();
    return std::nullopt;
}

}  // namespace certnook::cli
