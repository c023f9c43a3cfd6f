// libFuzzer target: etcd's gateway answers as the etcd client reads them (every decoder on the
// same body, and the error form), and the watch stream cut into lines at a point the first
// byte chooses. The rest of the input is the body.
#include <cstdlib>

#include "etcd/codec.h"
#include "etcd/watch_lines.h"
#include "fuzz_input.h"

using namespace certnook::etcd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    certnook::fuzz::Input input(data, size);
    size_t cut = input.byte();
    const std::string body(input.rest());

    (void)decode_range(body);
    (void)decode_put(body);
    (void)decode_delete(body);
    if (auto txn = decode_txn(body); txn && !txn->succeeded) (void)txn->responses.size();
    (void)decode_lease_grant(body);
    (void)decode_keepalive(body);
    if (auto token = decode_token(body)) {
        for (unsigned char c : *token)
            if (c < 0x21 || c > 0x7e) std::abort();  // it goes into a header line
    }
    EtcdError e = decode_error(503, body, "etcd kv/put at http://127.0.0.1:1");
    if (e.message.empty()) std::abort();

    WatchLines lines;
    size_t seen = 0;
    auto on_line = [&](std::string_view line) {
        if (line.empty() || line.find('\n') != std::string_view::npos) std::abort();
        seen += line.size();
        (void)decode_watch_line(line);
        return true;
    };
    cut = std::min(cut, body.size());
    (void)lines.Feed(std::string_view(body).substr(0, cut), on_line);
    (void)lines.Feed(std::string_view(body).substr(cut), on_line);
    if (seen + lines.pending() > body.size()) std::abort();
    return 0;
}
