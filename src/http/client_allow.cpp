/*
 * Decides which addresses may use the API and keeps the log of refused ones short. The list is
 * parsed once into address and prefix pairs, and a connection is allowed if it matches one of
 * them. Refusals are counted per address under a mutex, and the log lines are returned for the
 * caller to write, not written here.
 */
#include "http/client_allow.h"

#include <algorithm>

#include "base/strings.h"

namespace certnook::http {
namespace {

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Compares whole bytes first, then the leading bits of the next one. For a prefix of 20 that is 2
// bytes and 4 bits, with the mask 0xF0. Both addresses must be of the same size, which allows()
// checks first.
bool prefix_matches(const platform::IpBytes& a, const platform::IpBytes& b, int prefix) {
    int whole = prefix / 8;
    for (int i = 0; i < whole; ++i)
        if (a.bytes[i] != b.bytes[i]) return false;
    int rest = prefix % 8;
    // Also keeps a full-length prefix from reading past the address: with 32 bits of IPv4, whole
    // is 4, one beyond its last byte.
    if (rest == 0) return true;
    unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

}  // namespace

Result<ClientAllowList> ClientAllowList::Parse(const std::string& text) {
    ClientAllowList list;
    std::string_view rest = text;
    while (true) {
        size_t comma = rest.find(',');
        std::string item = trimmed(rest.substr(0, comma));
        // Empty items are skipped, so a doubled or trailing comma does no harm.
        if (!item.empty()) {
            size_t slash = item.find('/');
            std::string address = item.substr(0, slash);
            auto ip = platform::parse_ip(address);
            if (!ip) return fail("not an address: " + item);
            int prefix = ip->size * 8;
            if (slash != std::string::npos) {
                long long bits = 0;
                if (!parse_int64(item.substr(slash + 1), bits) || bits < 0 || bits > 128)
                    return fail("not a prefix length: " + item);
                // ::ffff:a.b.c.d/N is the IPv4 network a.b.c.d/(N-96).
                if (ip->size == 4 && address.find(':') != std::string::npos) bits -= 96;
                if (bits < 0 || bits > ip->size * 8) return fail("not a prefix length: " + item);
                prefix = static_cast<int>(bits);
            }
            list.networks_.push_back({*ip, prefix});
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // An empty list means everyone, so text holding only blanks and commas must be an error and
    // not open the API to all.
    if (list.networks_.empty()) return fail("no network given");
    return list;
}

bool ClientAllowList::allows(const platform::IpBytes& ip) const {
    if (networks_.empty()) return true;
    // The size test keeps IPv4 and IPv6 apart: a 4-byte client address is not matched by an IPv6
    // network, not even ::/0.
    for (const Network& n : networks_)
        if (n.base.size == ip.size && prefix_matches(n.base, ip, n.prefix)) return true;
    return false;
}

RefusalLog::RefusalLog(std::chrono::seconds interval, size_t max_addresses)
    : interval_(interval), max_addresses_(max_addresses) {}

std::string RefusalLog::first_line(const std::string& address) {
    return "HTTP connection from " + address + " refused: not in CERTNOOK_API_ALLOW";
}

void RefusalLog::say_count(Address& a, const char* whom, Clock::time_point now,
                           std::vector<std::string>& out) {
    // With nothing counted no line is made, but the interval still starts anew from now.
    if (a.unsaid != 0) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - a.said).count();
        out.push_back(strprintf("%zu more HTTP connection(s) from %s refused in the last %lld s: "
                                "not in CERTNOOK_API_ALLOW",
                                a.unsaid, whom, static_cast<long long>(seconds)));
    }
    a.unsaid = 0;
    a.said = now;
}

std::vector<std::string> RefusalLog::refused(const std::string& address, Clock::time_point now) {
    std::vector<std::string> out;
    std::lock_guard lock(mu_);
    auto over = [&](const Address& a) { return now - a.said >= interval_; };
    // Other addresses quiet for an interval leave the table, with their counts said.
    std::erase_if(addresses_, [&](Address& a) {
        // The address being refused is left in place even when its interval is over, so that its
        // count is said below together with this refusal.
        if (a.text == address || !over(a)) return false;
        say_count(a, a.text.c_str(), now, out);
        return true;
    });
    if (others_.unsaid != 0 && over(others_)) say_count(others_, "other addresses", now, out);

    auto it = std::find_if(addresses_.begin(), addresses_.end(),
                           [&](const Address& a) { return a.text == address; });
    if (it != addresses_.end()) {
        if (!over(*it)) {
            ++it->unsaid;
        } else if (it->unsaid != 0) {
            // This refusal is counted before the line is made. With a 60 s interval and refusals
            // at 0, 10, 20 and 70 s, the first is said at once, the next two are counted, and the
            // last gives "3 more" in 70 s.
            ++it->unsaid;
            say_count(*it, it->text.c_str(), now, out);
        } else {
            out.push_back(first_line(address));
            it->said = now;
        }
    } else if (addresses_.size() < max_addresses_) {
        addresses_.push_back(Address{address, now, 0});
        out.push_back(first_line(address));
    } else {
        // Starts the clock at the first refusal of the run, so the line's seconds cover the run
        // and not the quiet time before it.
        if (others_.unsaid == 0) others_.said = now;  // a new run of them begins
        ++others_.unsaid;
    }
    return out;
}

std::vector<std::string> RefusalLog::flush(Clock::time_point now) {
    std::vector<std::string> out;
    std::lock_guard lock(mu_);
    // Entries stay in the table with their counts cleared, so a second flush does not repeat them.
    for (Address& a : addresses_) say_count(a, a.text.c_str(), now, out);
    say_count(others_, "other addresses", now, out);
    return out;
}

}  // namespace certnook::http
