#pragma once
// certnook-fetch's command line. Options may stand anywhere among the positional words.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace certnook::fetch {

struct FetchOptions {
    // The service's addresses, in the order they are tried: "http://host:10000" (a bare
    // "host:port" gets http://), from the comma-separated SERVER word.
    std::vector<std::string> servers;
    std::string name;  // entry to fetch, with `dir`
    std::string dir;
    bool list = false;            // --list
    std::string refresh;          // --refresh NAME
    std::string pubkey;           // --pubkey TEXT
    std::string pubkey_file;      // --pubkey-file PATH
    long long every_seconds = 0;  // --every DURATION, 0: once
    std::string on_change;        // --on-change CMD
    bool force = false;           // --force: install a certificate older than the installed one
    bool help = false;
    std::string keygen_file;  // `keygen FILE`: write a new client key, nothing else
    // The client that signs every request, and its private key: both or neither.
    std::string client;    // --client NAME, or CERTNOOK_FETCH_CLIENT
    std::string key_file;  // --key-file FILE, or CERTNOOK_FETCH_KEY_FILE
};

// `args` without the program name. The client and key file stay as given on the line.
Result<FetchOptions> ParseFetchOptions(const std::vector<std::string>& args);

// Takes the client and the key file from the environment where the line names none, and
// checks them: both or neither, a valid client name, and server paths a signature can cover
// as they are sent.
Status ResolveClient(FetchOptions& options);

// "90", "90s", "15m", "12h", "1d": whole seconds above 0.
Result<long long> ParseDuration(const std::string& text);

std::string FetchUsage();

}  // namespace certnook::fetch
