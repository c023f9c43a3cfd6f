// libFuzzer target: what a client controls of a signed request. The two signature fields are
// read without fault, a member's value read back serialises to what was read, and the verifier
// refuses whatever the input holds (it cannot sign); scope patterns match as a plain
// dynamic-programming matcher says.
#include <cstdlib>
#include <vector>

#include "clients/client_record.h"
#include "clients/request_signature.h"
#include "clients/signature_fields.h"
#include "fuzz_input.h"

namespace {

using namespace certnook;
using namespace certnook::clients;

bool same_fields(const SignatureParams& a, const SignatureParams& b) {
    return a.components == b.components && a.created == b.created && a.expires == b.expires &&
           a.nonce == b.nonce && a.keyid == b.keyid && a.alg == b.alg;
}

void check_fields(fuzz::Input& in) {
    const std::string label = in.text();
    const std::string input_field = in.text();
    const std::string signature_field = in.take_rest();

    auto params = parse_signature_input(input_field, label);
    if (params) {
        if (input_field.find(params->serialized) == std::string::npos) std::abort();
        // The value as sent is a member of its own.
        auto again = parse_signature_input("certnook=" + params->serialized, "certnook");
        if (!again || !same_fields(*again, *params) || again->serialized != params->serialized)
            std::abort();
        // The signer's serialisation of the known fields reads back to them.
        auto own = parse_signature_input("certnook=" + serialize_signature_params(*params),
                                         "certnook");
        if (!own || !same_fields(*own, *params)) std::abort();
    }
    auto signature = parse_signature(signature_field, label);
    if (signature && signature_field.size() > kMaxSignatureFieldBytes) std::abort();

    // Nothing here is signed by the client's key: every request is refused, and the cache
    // takes nothing.
    static const std::string kKey(32, '\x01');
    ClientSet clients;
    auto record = std::make_shared<ClientRecord>();
    record->name = "web1";
    record->keys = {kKey};
    record->entries = {"*"};
    clients.by_name["web1"] = record;
    NonceCache nonces(8);
    const auto now = std::chrono::sys_seconds{std::chrono::seconds{1765950000}};
    auto verified = verify_request({"GET", "/api/v1/cert", "name=www"},
                                   {input_field, signature_field}, clients, nonces, {}, now);
    if (verified || nonces.size() != 0) std::abort();
}

// `?` is one byte here: the inputs it is compared on are ASCII.
bool reference_match(std::string_view p, std::string_view e) {
    std::vector<std::vector<bool>> m(p.size() + 1, std::vector<bool>(e.size() + 1, false));
    m[0][0] = true;
    for (size_t i = 1; i <= p.size(); ++i) {
        for (size_t j = 0; j <= e.size(); ++j) {
            if (p[i - 1] == '*')
                m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
            else if (j > 0)
                m[i][j] = m[i - 1][j - 1] && (p[i - 1] == '?' || p[i - 1] == e[j - 1]);
        }
    }
    return m[p.size()][e.size()];
}

void check_scope(fuzz::Input& in) {
    auto ascii = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c & 0x7f);
        return s;
    };
    const std::string pattern = ascii(in.text());
    const std::string entry = ascii(in.take_rest().substr(0, 512));
    if (scope_matches(pattern, entry) != reference_match(pattern, entry)) std::abort();
    (void)check_scope_pattern(pattern);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    if (in.byte() & 1)
        check_scope(in);
    else
        check_fields(in);
    return 0;
}
