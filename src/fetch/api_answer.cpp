/*
 * Turns an HTTP answer into a payload or an error worded for the user. `read_api_answer` first
 * looks for a refusal of the client, then checks the HTTP status, the envelope and its code, and
 * only then decodes and decrypts the data. `read_entry_payload` takes the decrypted text of a
 * certificate request and splits it into its three parts. Both work on the bytes passed in and
 * keep no state between calls.
 */
#include "fetch/api_answer.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/log_excerpt.h"
#include "crypto/aes_cfb.h"
#include "crypto/encoding.h"
#include "json/bounded_parse.h"

namespace certnook::fetch {
namespace {

using Json = nlohmann::json;

// The member as text; nullptr when absent or of another type.
const std::string* text_member(const Json& object, const char* key) {
    // The pointer leads into `object`, so it is good only while that object lives unchanged.
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The refusal's own words, fit for one line of the terminal.
std::string refusal(const Json& envelope) {
    auto it = envelope.find("msg");
    if (it == envelope.end()) return "no message";
    if (!it->is_string()) return "a message that is not text";
    return log_excerpt(*it->get_ptr<const std::string*>(), 512);
}

// A 401 or 403 in certnook's envelope (the same code inside): the service refused this
// client, or an unsigned request, and says so in a message of its own.
std::optional<std::string> client_refusal(long status, const Json* envelope,
                                          const AskedFor& asked) {
    if (status != 401 && status != 403) return std::nullopt;
    auto code = envelope ? envelope->find("code") : Json::const_iterator();
    // The body must repeat the HTTP status as its code. A 403 with {"code":403} is the service's
    // own refusal; a 403 with an HTML page, say from a proxy, is not, and ends in the caller's "is
    // this a certnook service?" message.
    if (!envelope || code == envelope->end() || !code->is_number() || *code != status)
        return std::nullopt;
    const std::string said = refusal(*envelope);
    // Without a client name there is nobody to name: a 401 then tells how to sign, a 403 only
    // passes on the service's words.
    if (asked.client.empty()) {
        if (status == 401)
            return "the service requires signed requests (--client NAME --key-file FILE, or "
                   "CERTNOOK_FETCH_CLIENT and CERTNOOK_FETCH_KEY_FILE): " +
                   said;
        return "the service refused: " + said;
    }
    if (status == 401)
        return "the service refused client " + asked.client + ": " + said +
               " (unknown or removed client, expired, a key it does not hold, or this "
               "machine's clock more than the allowed skew off)";
    return "client " + asked.client + " may not " + asked.action + ": " + said;
}

}  // namespace

Result<std::string> read_api_answer(std::string_view server, long status, std::string_view body,
                                    std::string_view aes_key, const AskedFor& asked) {
    const std::string from(server);
    if (status == 401 || status == 403) {
        auto parsed = json::parse_bounded(body);
        if (auto refused =
                client_refusal(status, parsed && parsed->is_object() ? &*parsed : nullptr, asked))
            return fail(*refused);
    }
    if (status != 200)
        return fail("HTTP " + std::to_string(status) + " from " + from +
                    ": is this a certnook service?");
    auto parsed = json::parse_bounded(body);
    const Json* envelope = parsed && parsed->is_object() ? &*parsed : nullptr;
    // The default iterator is a mere placeholder: the null test on `envelope` comes first in the
    // condition below, so it is never compared.
    auto code = envelope ? envelope->find("code") : Json::const_iterator();
    if (!envelope || code == envelope->end())
        return fail("the answer from " + from + " is not certnook's JSON envelope");
    // HTTP 200 alone is no success: {"code":500,"msg":"busy"} under it is reported as "the service
    // refused: busy".
    if (!code->is_number() || *code != 200)
        return fail("the service refused: " + refusal(*envelope));
    // Must come after the code check, so that a call without a payload still reports a refusal.
    if (aes_key.empty()) return std::string();
    const std::string* data = text_member(*envelope, "data");
    auto raw = data ? crypto::base64_decode(*data) : std::nullopt;
    if (!raw) return fail("the answer carries no readable data");
    auto plain = crypto::DecryptAES(aes_key, *raw);
    // A token the service could not unwrap still gets an answer, encrypted under a key we
    // cannot know: it decrypts to noise.
    if (!plain || !json::parse_bounded(*plain)) return fail(kKeyHint);
    return *plain;
}

Result<store::EntryFiles> read_entry_payload(std::string_view payload) {
    auto json = json::parse_bounded(payload);
    // These point into `json`; the return copies the texts out before it goes away.
    const std::string *fullchain = nullptr, *key = nullptr, *info = nullptr;
    if (json && json->is_object()) {
        fullchain = text_member(*json, "fullchain");
        key = text_member(*json, "key");
        info = text_member(*json, "info");
    }
    if (!fullchain || !key || !info) return fail("the entry's answer lacks fullchain, key or info");
    return store::EntryFiles{*fullchain, *key, *info};
}

}  // namespace certnook::fetch
