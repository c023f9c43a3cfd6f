#pragma once
// A strict DER reader over a byte view: definite minimal lengths, single-byte tags. Each read
// consumes one element from the front and returns false (consuming nothing useful) when the
// input does not hold what was asked for.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace certnook::x509 {

namespace tag {
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kUtf8String = 0x0c;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kNumericString = 0x12;
constexpr uint8_t kPrintableString = 0x13;
constexpr uint8_t kT61String = 0x14;
constexpr uint8_t kIa5String = 0x16;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kBmpString = 0x1e;
constexpr uint8_t context(int n) {
    return static_cast<uint8_t>(0x80 | n);
}
constexpr uint8_t context_constructed(int n) {
    return static_cast<uint8_t>(0xa0 | n);
}
}  // namespace tag

// An object identifier as its arcs, each within 31 bits.
using Oid = std::vector<int>;

struct BitString {
    std::string_view bytes;
    int unused_bits = 0;
};

class DerReader {
  public:
    explicit DerReader(std::string_view input) : in_(input) {}

    bool empty() const { return in_.empty(); }
    std::string_view rest() const { return in_; }

    bool peek_tag(uint8_t expected) const;

    // Any element: its tag, its content and (optionally) the whole encoding.
    bool read_any(uint8_t& tag_out, std::string_view& content, std::string_view* whole = nullptr);
    // An element with the given tag: its content.
    bool read(uint8_t expected, std::string_view& content);
    // An element with the given tag: its whole encoding, header included.
    bool read_element(uint8_t expected, std::string_view& whole);
    // An element that may be absent; absence is not a failure.
    bool read_optional(uint8_t expected, std::string_view& content, bool& present);
    bool skip_optional(uint8_t expected);

    bool read_oid(Oid& out);
    bool read_boolean(bool& out);
    // A minimal INTEGER that fits in 64 bits.
    bool read_int64(long long& out);
    // A minimal INTEGER of any size: its two's-complement content bytes.
    bool read_big_integer(std::string_view& content);
    bool read_bit_string(BitString& out);

  private:
    std::string_view in_;
};

// Parses the content octets of an OBJECT IDENTIFIER into 31-bit arcs.
bool parse_oid(std::string_view content, Oid& out);
bool oid_equal(const Oid& oid, std::initializer_list<int> arcs);

// The bit string's bits moved to the right, as the signature value is read.
std::string right_align(const BitString& bits);

}  // namespace certnook::x509
