#pragma once
// Reading the service's answers: the JSON envelope around every answer, its encrypted payload,
// and the cert route's payload. Whatever answers at the service's address, every field is read
// by its type, so an answer of any shape is an error value with a message, never an exception.
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/entry_files.h"

namespace certnook::fetch {

inline constexpr const char* kKeyHint =
    "the service could not use our key: is --pubkey this service's `certnook pubkey`?";

// Who asked for what, for the wording of a refusal of the client (HTTP 401 or 403).
struct AskedFor {
    std::string client;  // the signing client's name; empty for an unsigned request
    std::string action;  // what a 403 refused, after "may not": "fetch www", "refresh www"
};

// The payload of an answer with HTTP `status` and `body` from `server`: the envelope's "data",
// decrypted with `aes_key` and checked to be JSON; empty when `aes_key` is empty (no payload
// expected, only a "code" of 200). The service's refusals of a client (401, 403) name the
// client and what it asked for.
Result<std::string> read_api_answer(std::string_view server, long status, std::string_view body,
                                    std::string_view aes_key, const AskedFor& asked = {});

// The cert route's decrypted payload: {"fullchain", "key", "info"}, all text.
Result<store::EntryFiles> read_entry_payload(std::string_view payload);

}  // namespace certnook::fetch
