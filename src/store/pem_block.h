#pragma once
// Finding the first PEM block in a text: anything before it is skipped, the block's type is
// not checked, and a malformed block is passed over in favour of a later one.
#include <optional>
#include <string>
#include <string_view>

namespace certnook::store {

struct PemBlock {
    std::string type;
    std::string bytes;  // the decoded content
};

std::optional<PemBlock> first_pem_block(std::string_view text);

}  // namespace certnook::store
