/*
 * Creates and loads the client's private key and signs requests with it. WriteNewKeyFile generates
 * a key and stores it, ReadKeyFile loads one as a SigningKey, and RequestSigner holds that key
 * with the client name to build header lines for a request. CheckSignablePath and Headers both cut
 * the path out with url_parts, so the path that is checked and the one that is signed follow the
 * same rules. Headers does not repeat the check, so a server address has to pass CheckSignablePath
 * beforehand.
 */
#include "fetch/request_signer.h"

#include "base/strings.h"
#include "clients/request_signature.h"
#include "platform/fs.h"
#include "platform/staged_file.h"

namespace certnook::fetch {
namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 pchar and "/", less "%", which stands only in an escape.
bool path_char(char c) {
    // Plain ASCII ranges keep the answer independent of the locale; bytes outside ASCII are
    // refused.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

// "." and ".." also when spelled with %2e: a server or proxy may fold those too.
bool dot_segment(std::string_view segment) {
    // Only the escaped dot is decoded, other text is copied: "%2E." becomes ".." and matches,
    // "%2ea" becomes ".a" and does not.
    std::string plain;
    for (size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
            (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
            plain += '.';
            i += 2;
        } else {
            plain += segment[i];
        }
    }
    return plain == "." || plain == "..";
}

// The result points into `text` and must not outlive it. Blank text returns early because substr
// would throw on npos.
std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

struct UrlParts {
    std::string path;
    std::string query;
};

// Path and query of an absolute URL as the HTTP client sends them: "/" for an empty path, the
// query without its "?".
UrlParts url_parts(std::string_view url) {
    const size_t scheme = url.find("://");
    const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t path = url.find_first_of("/?#", authority);
    if (path == std::string_view::npos) path = url.size();
    std::string_view rest = url.substr(path);
    // The fragment goes first, since a "?" behind "#" belongs to it: "/a#b?c" has path "/a" and no
    // query.
    if (size_t fragment = rest.find('#'); fragment != std::string_view::npos)
        rest = rest.substr(0, fragment);
    const size_t question = rest.find('?');
    const std::string_view path_part = rest.substr(0, question);
    const std::string_view query_part =
        question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    return UrlParts{path_part.empty() ? std::string(1, '/') : std::string(path_part),
                    std::string(query_part)};
}

}  // namespace

// Looks at the path alone. An address without one counts as "/", which passes.
Status CheckSignablePath(std::string_view server) {
    const std::string path = url_parts(server).path;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%') {
            // Both hex digits must lie inside the path: "/a%2" has size 4 with "%" at 2, so 2 + 2
            // >= 4 refuses it, while "/a%2f" passes.
            if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2]))
                return fail("its path holds a \"%\" that starts no escape (%XX)");
            i += 2;
        } else if (!path_char(path[i])) {
            return fail("its path holds a character that is sent escaped; write it as %XX");
        }
    }
    // Only a whole segment counts: "/v1.2" passes, "/a/%2e%2e" does not.
    for (const std::string& segment : split(path, '/'))
        if (dot_segment(segment))
            return fail("its path holds a \".\" or \"..\" segment, which is folded on the way");
    return {};
}

Result<clients::SigningKey> ReadKeyFile(const std::string& path) {
    if (platform::is_directory(path)) return fail("the key file " + path + " is a folder");
    // Checked before reading, so a large file named by mistake is not loaded into memory.
    if (platform::file_size(path) > kMaxKeyFileBytes)
        return fail("the key file " + path + " is too large to be a private key");
    auto text = platform::read_file(path);
    if (!text) return fail("cannot read the key file: " + text.error().message);
    const std::string& t = *text;
    // Never quoted: a private key in a mistaken place must not reach a terminal or a log.
    if (t.find("PUBLIC KEY-----") != std::string::npos || trimmed(t).starts_with("ed25519:"))
        return fail("the key file " + path +
                    " holds a public key; --key-file takes the client's private key (the file "
                    "certnook-fetch keygen wrote)");
    // Tested before FromPem so that an encrypted key gets its own advice instead of the general
    // message below.
    if (t.find("ENCRYPTED PRIVATE KEY-----") != std::string::npos)
        return fail("the key file " + path +
                    " holds an encrypted private key; certnook-fetch reads an unencrypted one "
                    "(keep the file mode 0600 instead)");
    auto key = clients::SigningKey::FromPem(t);
    if (!key)
        return fail("the key file " + path + " holds no Ed25519 private key in PKCS#8 PEM (" +
                    key.error().message + ")");
    return std::move(*key);
}

// The public line is returned only once the private key is in place, so a failed run never hands
// out a key to register.
Result<std::string> WriteNewKeyFile(const std::string& path) {
    // Asked first for the plain message; the commit below still never replaces a file that
    // appears in between.
    if (platform::path_state(path) != platform::PathState::kMissing)
        return fail(path + " exists; keygen never replaces a key (remove it first, or choose "
                           "another name)");
    // The parent folder is not created; a mistyped path fails here, before a key is made.
    const std::string folder = platform::dir_name(path);
    if (!platform::is_directory(folder)) return fail("no folder " + folder + " to write the key in");
    auto key = clients::SigningKey::Generate();
    if (!key) return fail("making a key: " + key.error().message);
    auto pem = key->private_pem();
    if (!pem) return fail("making a key: " + pem.error().message);
    // The key is written under mode 0600 while staged, before it takes its final name.
    auto staged = platform::StagedFile::write(path, *pem, 0600, {}, true);
    if (!staged) return fail("writing " + path + ": " + staged.error().message);
    // Tells a file that turned up since the first check from other commit failures, so each gets a
    // fitting message.
    bool exists = false;
    if (auto placed = staged->commit_new(&exists); !placed) {
        if (exists) return fail(path + " appeared while the key was written; it is left as it is");
        return fail("writing " + path + ": " + placed.error().message);
    }
    return clients::format_public_key(key->public_raw());
}

Result<std::vector<std::string>> RequestSigner::Headers(std::string_view method,
                                                        std::string_view url,
                                                        std::chrono::sys_seconds now) const {
    UrlParts parts = url_parts(url);
    auto fields = clients::sign_request(
        key_, client_, {std::string(method), std::move(parts.path), std::move(parts.query)}, now);
    if (!fields) return fail("signing the request: " + fields.error().message);
    return std::vector<std::string>{"Signature-Input: " + fields->signature_input,
                                    "Signature: " + fields->signature};
}

}  // namespace certnook::fetch
