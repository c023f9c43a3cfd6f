#pragma once
// certnook-fetch's side of client identities: the private key read from --key-file, and the
// Signature-Input and Signature header fields for each request, over the method, path and
// query exactly as they go on the wire.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clients/client_key.h"

namespace certnook::fetch {

// A key file is a few hundred bytes; a larger file is not what keygen wrote.
inline constexpr long long kMaxKeyFileBytes = 64 * 1024;

// The key in a key file: a PKCS#8 PEM Ed25519 private key. A public key, another key type or
// an unreadable file is refused with a message that never holds the file's content.
Result<clients::SigningKey> ReadKeyFile(const std::string& path);

// `keygen`: a fresh key written to `path` as PKCS#8 PEM, owner-only (mode 0600; on Windows an
// ACL of the owner alone), never over an existing file. The public key's one-line form.
Result<std::string> WriteNewKeyFile(const std::string& path);

// The path of a server address ("http://host:port/prefix") as it goes on the wire: kept only
// when it consists of characters sent unchanged (RFC 3986 path characters, percent-escapes)
// and has no "." or ".." segment, which the HTTP client would fold away.
Status CheckSignablePath(std::string_view server);

class RequestSigner {
  public:
    RequestSigner(std::string client, clients::SigningKey key)
        : client_(std::move(client)), key_(std::move(key)) {}

    const std::string& client() const { return client_; }

    // "Signature-Input: ..." and "Signature: ..." for `method` of the absolute `url` as sent,
    // signed at `now` with a fresh nonce.
    Result<std::vector<std::string>> Headers(std::string_view method, std::string_view url,
                                             std::chrono::sys_seconds now) const;

  private:
    std::string client_;
    clients::SigningKey key_;
};

}  // namespace certnook::fetch
