#include "cli/help.h"

#ifndef CERTNOOK_VERSION
#define CERTNOOK_VERSION "unknown"
#endif

namespace certnook::cli {

std::string VersionText() {
    return "certnook " CERTNOOK_VERSION "\n";
}

std::string HelpText() {
    return "Usage: certnook [COMMAND [ARGUMENT]]\n"
           "\n"
           "Commands:\n"
           "  (none), block    run the service in the foreground\n"
           "  start            start the service in the background (it works in the folder of\n"
           "                   this executable; its PID goes to certnook.pid here)\n"
           "  stop             stop the running service through certnook.sock\n"
           "  status           tell whether the background service runs\n"
           "  -s WORD          send WORD to the running service\n"
           "  apply NAME       issue the certificate of the entry NAME now\n"
           "  dump             print the configuration as JSON, secrets masked\n"
           "  domains          print the configured certificate entries\n"
           "  pubkey           print the API's RSA public key (for certnook-fetch --pubkey)\n"
           "  help, -h, --help this text\n"
           "  version          the version\n"
           "\n"
           "Files (relative to the working directory):\n"
           "  config.yml       settings, or the file named by CERTNOOK_CONF_FILE; made by a\n"
           "                   short dialogue when missing (mode 0600: it holds secrets)\n"
           "  cert/NAME/       fullchain.pem, privkey.pem, info.json (certdir in config.yml)\n"
           "  log/out.log      the background service's standard output (API request log)\n"
           "  log/err.log      the background service's log lines\n"
           "  certnook.pid     ID of the background service (written by start)\n"
           "  certnook.sock    control socket of the running service\n"
           "\n"
           "start, stop, status and -s meet the background service only when run from the\n"
           "folder that holds this executable.\n";
}

std::optional<std::string> HelpOrVersion(const std::string& word) {
    if (word == "help" || word == "-h" || word == "--help") return HelpText();
    if (word == "version") return VersionText();
    return std::nullopt;
}

}  // namespace certnook::cli
