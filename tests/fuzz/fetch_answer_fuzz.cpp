// libFuzzer target: certnook-fetch's reading of the service's answers, with no network. The
// input is an answer's body, read as every route's answer: any body gives a payload or an
// error with a message, and a payload is JSON. An input whose first byte is 0x01 is instead a
// payload (the rest) that the service encrypts and wraps as it does: it must come back as it
// went in exactly when it is JSON. An entry read from either writes and reads back the same.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/aes_cfb.h"
#include "crypto/encoding.h"
#include "fetch/api_answer.h"
#include "fuzz_input.h"
#include "json/bounded_parse.h"
#include "json/writer.h"

namespace {

using certnook::fetch::read_api_answer;
using certnook::fetch::read_entry_payload;

const std::string kServer = "http://127.0.0.1:1";
const std::string kKey(32, 'k');

// A failure always says what went wrong.
template <class T>
void check_error(const certnook::Result<T>& r) {
    if (!r && r.error().message.empty()) std::abort();
}

void read_entry(std::string_view payload) {
    auto entry = read_entry_payload(payload);
    check_error(entry);
    if (!entry) return;
    certnook::json::Writer w;
    w.begin_object().member("fullchain", entry->fullchain).member("key", entry->privkey);
    w.member("info", entry->info).end_object();
    auto again = read_entry_payload(w.take());
    // The writer puts U+FFFD for bytes that are not UTF-8; the parser let none of those in.
    if (!again || again->fullchain != entry->fullchain || again->privkey != entry->privkey ||
        again->info != entry->info)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool as_payload = size > 0 && data[0] == 1;
    const std::string rest(certnook::fuzz::as_text(data, size).substr(as_payload ? 1 : 0));
    if (!as_payload) {
        for (long status : {200L, 500L}) {
            for (const std::string& key : {kKey, std::string()}) {
                auto payload = read_api_answer(kServer, status, rest, key);
                check_error(payload);
                if (payload && !key.empty() && !certnook::json::parse_bounded(*payload))
                    std::abort();
                if (payload && key.empty() && !payload->empty()) std::abort();
            }
        }
        read_entry(rest);
        return 0;
    }
    auto sealed = certnook::crypto::EncryptAES(kKey, rest);
    if (!sealed) std::abort();
    certnook::json::Writer w;
    w.begin_object().key("code").integer(200);
    w.member("data", certnook::crypto::base64_encode(*sealed)).member("msg", "").end_object();
    auto payload = read_api_answer(kServer, 200, w.take(), kKey);
    bool is_json = certnook::json::parse_bounded(rest).has_value();
    if (payload.has_value() != is_json || (payload && *payload != rest)) {
        std::fprintf(stderr, "payload %s, JSON %d\n",
                     payload ? "read" : payload.error().message.c_str(), is_json);
        std::abort();
    }
    if (payload) read_entry(*payload);
    return 0;
}
