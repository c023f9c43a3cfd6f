/*
 * Turns the wire bytes of a DNS answer into a DnsMessage. parse_dns_message reads the 12-byte
 * header, steps over the questions and then reads the answer and authority records, with one
 * offset running through the whole message. Reader checks integers and names against the end of
 * the message and returns false on a bad one, which fails the whole parse. Records of the
 * additional section are not read.
 */
#include "dns/dns_message.h"

#include "base/strings.h"
#include "dns/zone_match.h"

namespace certnook::dns {
namespace {

class Reader {
  public:
    explicit Reader(std::string_view wire) : wire_(wire) {}

    bool u8(size_t at, uint8_t& out) const {
        if (at >= wire_.size()) return false;
        out = static_cast<uint8_t>(wire_[at]);
        return true;
    }
    bool u16(size_t at, uint16_t& out) const {
        if (at + 2 > wire_.size()) return false;
        out = static_cast<uint16_t>((static_cast<uint8_t>(wire_[at]) << 8) |
                                    static_cast<uint8_t>(wire_[at + 1]));
        return true;
    }

    // Reads a possibly compressed name at `pos`; `pos` moves past it in the record.
    bool name(size_t& pos, std::string& out) const {
        out.clear();
        size_t at = pos;
        bool jumped = false;
        int hops = 0;
        for (;;) {
            uint8_t len;
            if (!u8(at, len)) return false;
            if ((len & 0xc0) == 0xc0) {
                uint8_t low;
                if (!u8(at + 1, low) || ++hops > 64) return false;  // pointer loops
                // The first pointer settles where the record goes on, two bytes further; later
                // jumps only collect the rest of the name.
                if (!jumped) pos = at + 2;
                jumped = true;
                // The low 14 bits count from the start of the message: bytes c0 0c give offset 12,
                // the first byte after the header.
                at = (static_cast<size_t>(len & 0x3f) << 8) | low;
                continue;
            }
            if (len & 0xc0) return false;  // reserved label types
            if (len == 0) {
                if (!jumped) pos = at + 1;
                out = normalize_name(out);
                return true;
            }
            if (at + 1 + len > wire_.size() || out.size() + len + 1 > 255) return false;
            if (!out.empty()) out += '.';
            out.append(wire_.substr(at + 1, len));
            at += 1 + len;
        }
    }

    // substr throws when `at` lies beyond the end, so callers check the range first.
    std::string_view bytes(size_t at, size_t n) const { return wire_.substr(at, n); }
    size_t size() const { return wire_.size(); }

  private:
    std::string_view wire_;
};

bool read_record(const Reader& r, size_t& pos, ResourceRecord& rec) {
    if (!r.name(pos, rec.name)) return false;
    uint16_t type, klass, rdlen_lo, ttl_hi, ttl_lo;
    if (!r.u16(pos, type) || !r.u16(pos + 2, klass) || !r.u16(pos + 4, ttl_hi) ||
        !r.u16(pos + 6, ttl_lo) || !r.u16(pos + 8, rdlen_lo)) {
        return false;
    }
    (void)klass;
    // Type, class, the two TTL halves and the length take 2 + 2 + 4 + 2 = 10 bytes.
    size_t rdata = pos + 10;
    size_t end = rdata + rdlen_lo;
    if (end > r.size()) return false;
    rec.type = type;
    rec.data.clear();
    switch (type) {
        case kTypeCNAME:
        case kTypeNS:
        case kTypeSOA: {  // SOA: the primary server's name comes first
            size_t at = rdata;
            // A pointer may lead outside this record's data, so what must stay within `end` is
            // `at`, the place behind the name's own bytes.
            if (!r.name(at, rec.data) || at > end) return false;
            break;
        }
        case kTypeTXT: {
            size_t at = rdata;
            // Each string is a length byte and its text, joined without a separator: 2 "ab" 1 "c"
            // gives "abc".
            while (at < end) {
                uint8_t len;
                if (!r.u8(at, len) || at + 1 + len > end) return false;
                rec.data.append(r.bytes(at + 1, len));
                at += 1 + len;
            }
            break;
        }
        case kTypeA:
            if (rdlen_lo != 4) return false;
            rec.data = strprintf("%u.%u.%u.%u", static_cast<uint8_t>(r.bytes(rdata, 1)[0]),
                                 static_cast<uint8_t>(r.bytes(rdata + 1, 1)[0]),
                                 static_cast<uint8_t>(r.bytes(rdata + 2, 1)[0]),
                                 static_cast<uint8_t>(r.bytes(rdata + 3, 1)[0]));
            break;
        case kTypeAAAA: {
            if (rdlen_lo != 16) return false;
            std::string text;
            // Zero groups are written out, not shortened: the loopback address reads
            // 0:0:0:0:0:0:0:1.
            for (int i = 0; i < 8; ++i) {
                uint16_t group = 0;
                r.u16(rdata + 2 * static_cast<size_t>(i), group);
                text += strprintf(i ? ":%x" : "%x", group);
            }
            rec.data = text;
            break;
        }
        default:
            break;
    }
    // Continues behind the declared length, which also skips types not decoded above and the rest
    // of an SOA.
    pos = end;
    return true;
}

}  // namespace

Result<DnsMessage> parse_dns_message(std::string_view wire) {
    Reader r(wire);
    uint16_t flags, qd, an, ns;
    if (!r.u16(2, flags) || !r.u16(4, qd) || !r.u16(6, an) || !r.u16(8, ns) || wire.size() < 12) {
        return fail("DNS answer too short");
    }
    DnsMessage msg;
    // Flags 0x8183 give rcode 3, NXDOMAIN; bit 0x0200 is the truncation mark.
    msg.rcode = flags & 0x0f;
    msg.truncated = (flags & 0x0200) != 0;
    size_t pos = 12;
    std::string ignored;
    for (int i = 0; i < qd; ++i) {
        if (!r.name(pos, ignored) || pos + 4 > wire.size()) return fail("malformed DNS answer");
        // Skips the question's type and class, two bytes each.
        pos += 4;
    }
    // Both sections lie back to back: with an = 2 and ns = 1, records 0 and 1 are answers and
    // record 2 is authority.
    for (int i = 0; i < an + ns; ++i) {
        ResourceRecord rec;
        if (!read_record(r, pos, rec)) return fail("malformed DNS answer");
        (i < an ? msg.answers : msg.authority).push_back(std::move(rec));
    }
    return msg;
}

std::string rcode_name(int rcode) {
    static const char* kNames[] = {"NOERROR",  "FORMERR", "SERVFAIL",
                                   "NXDOMAIN", "NOTIMP",  "REFUSED"};
    if (rcode >= 0 && rcode < 6) return kNames[rcode];
    return strprintf("RCODE%d", rcode);
}

}  // namespace certnook::dns
