#pragma once
// The one PEM scanner (store, chain splitting, trusted roots, certnook-describe): text between
// blocks is skipped, and a malformed block is passed over in favour of a later one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace certnook::x509 {

struct PemBlock {
    std::string type;
    std::string bytes;  // the decoded content
    size_t begin = 0;   // offset of "-----BEGIN" in the text
    size_t end = 0;     // offset just past the closing "-----END <type>-----"
};

// The first well-formed block from `from` on, whatever its type.
std::optional<PemBlock> first_pem_block(std::string_view text, size_t from = 0);
// Every well-formed block, in order.
std::vector<PemBlock> pem_blocks(std::string_view text);

}  // namespace certnook::x509
