// libFuzzer target: the PEM scanner on any text, and the describer on each certificate block
// it finds (the store's and certnook-describe's path). Blocks come in order, inside the text,
// without overlap, and the first one is what first_pem_block finds.
#include <cstdlib>

#include "fuzz_input.h"
#include "x509/description.h"
#include "x509/pem_block.h"

using namespace certnook::x509;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = certnook::fuzz::as_text(data, size);
    auto blocks = pem_blocks(text);
    auto first = first_pem_block(text);
    if (first.has_value() != !blocks.empty()) std::abort();
    if (first && (first->begin != blocks[0].begin || first->bytes != blocks[0].bytes)) std::abort();
    size_t last_end = 0;
    for (const auto& b : blocks) {
        if (b.begin < last_end || b.end <= b.begin || b.end > text.size()) std::abort();
        if (text.substr(b.begin, 10) != "-----BEGIN") std::abort();
        last_end = b.end;
        if (b.type == "CERTIFICATE") (void)describe_certificate(b.bytes);
    }
    return 0;
}
