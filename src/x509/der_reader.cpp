/*
 * Walks DER encodings without copying: a reader holds a view of the bytes still unread, and
 * read_any is the one place that decodes a header and moves that view forward. The typed reads
 * check the tag with peek_tag, let read_any take the element, then apply the DER rules for its
 * content, so a content failure leaves the element already consumed. Views handed out point into
 * the caller's buffer, which has to outlive them.
 */
#include "x509/der_reader.h"

#include <algorithm>

namespace certnook::x509 {
namespace {

uint8_t byte_at(std::string_view s, size_t i) {
    return static_cast<uint8_t>(s[i]);
}

// Content is minimal when its first nine bits are not all equal: 00 7f is refused because 7f says
// the same, while 00 80 is kept, since 80 alone would mean -128.
bool minimal_integer(std::string_view c) {
    if (c.empty()) return false;
    if (c.size() > 1) {
        uint8_t b0 = byte_at(c, 0), b1 = byte_at(c, 1);
        if ((b0 == 0x00 && (b1 & 0x80) == 0) || (b0 == 0xff && (b1 & 0x80) != 0)) return false;
    }
    return true;
}

// One base-128 arc: at most 31 bits, no leading 0x80 octet.
bool read_arc(std::string_view& s, int& out) {
    long long value = 0;
    for (size_t i = 0; !s.empty(); ++i) {
        // Tested before the shift: a value below 2^24 is at most 2^31 - 1 after seven more bits,
        // so the cast to int cannot overflow.
        if (i == 5 || value >= (1LL << 24)) return false;
        uint8_t b = byte_at(s, 0);
        s.remove_prefix(1);
        if (i == 0 && b == 0x80) return false;
        value = (value << 7) | (b & 0x7f);
        if ((b & 0x80) == 0) {
            out = static_cast<int>(value);
            return true;
        }
    }
    return false;
}

}  // namespace

bool DerReader::peek_tag(uint8_t expected) const {
    return !in_.empty() && byte_at(in_, 0) == expected;
}

bool DerReader::read_any(uint8_t& tag_out, std::string_view& content, std::string_view* whole) {
    if (in_.size() < 2) return false;
    uint8_t t = byte_at(in_, 0);
    if ((t & 0x1f) == 0x1f) return false;  // multi-byte tags do not occur in certificates
    size_t header = 2;
    size_t length = byte_at(in_, 1);
    if (length & 0x80) {
        size_t count = length & 0x7f;
        // A count of 0 is BER's indefinite length, which DER forbids. For 82 01 00 the count is 2,
        // the length 0x0100 = 256 and the header 4 bytes.
        if (count == 0 || count > 4 || in_.size() < 2 + count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | byte_at(in_, 2 + i);
        // DER: the long form only when needed, without leading zero octets.
        if (length < 128 || byte_at(in_, 2) == 0) return false;
        header += count;
    }
    // Subtracting avoids a wrap that header + length could cause with a 32-bit size_t; the checks
    // above ensure header is not larger than the input.
    if (in_.size() - header < length) return false;
    tag_out = t;
    content = in_.substr(header, length);
    if (whole) *whole = in_.substr(0, header + length);
    in_.remove_prefix(header + length);
    return true;
}

bool DerReader::read(uint8_t expected, std::string_view& content) {
    if (!peek_tag(expected)) return false;
    uint8_t t;
    return read_any(t, content);
}

bool DerReader::read_element(uint8_t expected, std::string_view& whole) {
    if (!peek_tag(expected)) return false;
    uint8_t t;
    std::string_view content;
    return read_any(t, content, &whole);
}

// An exhausted input counts as absent too. The content is then left untouched, so look at present
// before using it.
bool DerReader::read_optional(uint8_t expected, std::string_view& content, bool& present) {
    present = peek_tag(expected);
    if (!present) return true;
    return read(expected, content);
}

bool DerReader::skip_optional(uint8_t expected) {
    std::string_view ignored;
    bool present;
    return read_optional(expected, ignored, present);
}

bool DerReader::read_oid(Oid& out) {
    std::string_view content;
    return read(tag::kOid, content) && parse_oid(content, out);
}

bool DerReader::read_boolean(bool& out) {
    std::string_view c;
    if (!read(tag::kBoolean, c) || c.size() != 1) return false;
    uint8_t b = byte_at(c, 0);
    if (b != 0x00 && b != 0xff) return false;
    out = b == 0xff;
    return true;
}

bool DerReader::read_int64(long long& out) {
    std::string_view c;
    if (!read(tag::kInteger, c) || !minimal_integer(c) || c.size() > 8) return false;
    // Starting from all ones extends the sign: content ff gives -1, while 00 ff gives 255.
    unsigned long long v = (byte_at(c, 0) & 0x80) ? ~0ULL : 0ULL;
    for (size_t i = 0; i < c.size(); ++i) v = (v << 8) | byte_at(c, i);
    out = static_cast<long long>(v);
    return true;
}

bool DerReader::read_big_integer(std::string_view& content) {
    return read(tag::kInteger, content) && minimal_integer(content);
}

bool DerReader::read_bit_string(BitString& out) {
    std::string_view c;
    if (!read(tag::kBitString, c) || c.empty()) return false;
    int unused = byte_at(c, 0);
    std::string_view bytes = c.substr(1);
    // The first octet counts the padding bits at the end, which DER wants zero: in 05 a0 the mask
    // 0x1f finds the low five bits clear, leaving three used bits.
    if (unused > 7 || (bytes.empty() && unused != 0)) return false;
    if (!bytes.empty() && (byte_at(bytes, bytes.size() - 1) & ((1 << unused) - 1)) != 0)
        return false;
    out.bytes = bytes;
    out.unused_bits = unused;
    return true;
}

bool parse_oid(std::string_view content, Oid& out) {
    out.clear();
    if (content.empty()) return false;
    int first;
    if (!read_arc(content, first)) return false;
    // The first two arcs share one number, 40 * first + second, and only root 2 reaches 80 or
    // more: 0x55 = 85 gives 2 and 5.
    if (first < 80) {
        out.push_back(first / 40);
        out.push_back(first % 40);
    } else {
        out.push_back(2);
        out.push_back(first - 80);
    }
    while (!content.empty()) {
        int arc;
        if (!read_arc(content, arc)) return false;
        out.push_back(arc);
    }
    return true;
}

bool oid_equal(const Oid& oid, std::initializer_list<int> arcs) {
    return std::equal(oid.begin(), oid.end(), arcs.begin(), arcs.end());
}

// Each octet takes the low bits of the one before it and the length stays the same: with 4 unused
// bits, ab c0 becomes 0a bc. Expects unused_bits within 0..7, as read_bit_string ensures.
std::string right_align(const BitString& bits) {
    std::string out(bits.bytes);
    int shift = bits.unused_bits;
    if (shift == 0 || out.empty()) return out;
    std::string shifted(out.size(), '\0');
    shifted[0] = static_cast<char>(static_cast<uint8_t>(out[0]) >> shift);
    for (size_t i = 1; i < out.size(); ++i) {
        uint8_t prev = static_cast<uint8_t>(out[i - 1]);
        uint8_t cur = static_cast<uint8_t>(out[i]);
        shifted[i] = static_cast<char>(static_cast<uint8_t>(prev << (8 - shift)) | (cur >> shift));
    }
    return shifted;
}

}  // namespace certnook::x509
