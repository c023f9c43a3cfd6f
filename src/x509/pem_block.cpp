/*
 * Finds PEM blocks in free text and returns their decoded bytes with their offsets.
 * first_pem_block tries one BEGIN line after another until a candidate has a matching END line and
 * a body that decodes; pem_blocks calls it repeatedly, each time from the end of the previous
 * block. The views are all slices of the same text, which is what lets offsets be computed from
 * their pointers.
 */
#include "x509/pem_block.h"

#include "crypto/encoding.h"

namespace certnook::x509 {
namespace {

// The leading line feed ties a marker to the start of a line. Where a marker may open the
// remaining text, the code compares without it, using substr(1).
constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line feed and trailing blanks; `rest` moves past it.
std::string_view take_line(std::string_view& rest) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t end = line.find_last_not_of(" \t\r");
    return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

}  // namespace

std::optional<PemBlock> first_pem_block(std::string_view text, size_t from) {
    std::string_view rest = text.substr(std::min(from, text.size()));
    auto offset = [&](std::string_view part) { return static_cast<size_t>(part.data() - text.data()); };
    while (true) {
        size_t begin;
        if (rest.starts_with(kBegin.substr(1))) {
            begin = offset(rest);
            rest.remove_prefix(kBegin.size() - 1);
        } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
            begin = offset(rest) + at + 1;
            rest.remove_prefix(at + kBegin.size());
        } else {
            return std::nullopt;
        }
        std::string_view type = take_line(rest);
        // On this and the later failures `rest` stands just past the rejected BEGIN line and any
        // headers, so a complete block starting before the next END is still found.
        if (!type.ends_with(kDashes)) continue;
        type.remove_suffix(kDashes.size());

        // Header lines ("Key: value") come before the base64 body.
        bool headers = false;
        bool truncated = false;
        while (true) {
            if (rest.empty()) {
                truncated = true;
                break;
            }
            std::string_view probe = rest;
            std::string_view line = take_line(probe);
            if (line.find(':') == std::string_view::npos) break;
            headers = true;
            rest = probe;
        }
        if (truncated) return std::nullopt;

        size_t end_index, trailer_index;
        // An empty body puts the END line directly after BEGIN, where the line feed in kEnd has
        // already been consumed.
        if (!headers && rest.starts_with(kEnd.substr(1))) {
            end_index = 0;
            trailer_index = kEnd.size() - 1;
        } else {
            end_index = rest.find(kEnd);
            if (end_index == std::string_view::npos) continue;
            trailer_index = end_index + kEnd.size();
        }
        std::string_view trailer = rest.substr(trailer_index);
        size_t trailer_len = type.size() + kDashes.size();
        if (trailer.size() < trailer_len) continue;
        std::string_view after_end = trailer.substr(trailer_len);
        // Taken before take_line moves after_end, so that `end` excludes trailing blanks and the
        // line feed.
        size_t end = offset(after_end);
        trailer = trailer.substr(0, trailer_len);
        // trailer is exactly as long as type plus dashes, so these two tests together mean
        // equality.
        if (!trailer.starts_with(type) || !trailer.ends_with(kDashes)) continue;
        if (!take_line(after_end).empty()) continue;

        std::string body;
        for (char c : rest.substr(0, end_index))
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
        auto bytes = crypto::base64_decode(body);
        if (!bytes) continue;
        return PemBlock{std::string(type), std::move(*bytes), begin, end};
    }
}

std::vector<PemBlock> pem_blocks(std::string_view text) {
    std::vector<PemBlock> blocks;
    // b->end is read after the block was moved from; that works because moving leaves a size_t
    // unchanged.
    for (auto b = first_pem_block(text); b; b = first_pem_block(text, b->end))
        blocks.push_back(std::move(*b));
    return blocks;
}

}  // namespace certnook::x509
