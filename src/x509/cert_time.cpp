/*
 * Converts between an Instant and RFC 3339 text. The writer emits UTC with a Z; the parser also
 * accepts numeric offsets and folds them into UTC, so parsing and writing again keeps the moment
 * but not always the spelling. Malformed text and moments outside the writable range give nullopt.
 */
#include "x509/cert_time.h"

#include "base/strings.h"

namespace certnook::x509 {
std::string rfc3339_utc(Instant t) {
    using namespace std::chrono;
    // floor rounds down even before 1970, so the time of day stays non-negative: -1 second becomes
    // day -1 at 23:59:59.
    auto day = floor<days>(t.seconds);
    year_month_day ymd(day);
    hh_mm_ss<seconds> hms(t.seconds - day);
    std::string out =
        strprintf("%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    long long nanos = t.nanos;
    if (nanos != 0) {
        std::string frac = strprintf("%09lld", nanos);
        // Trims trailing zeros only: 500000000 becomes .5 and 1000 becomes .000001.
        frac.erase(frac.find_last_not_of('0') + 1);
        out += "." + frac;
    }
    return out + "Z";
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    int y, mo, d, h, mi, sec;
    if (!parse_fixed_digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' ||
        !parse_fixed_digits(s, 5, 2, mo) || s[7] != '-' || !parse_fixed_digits(s, 8, 2, d) ||
        (s[10] != 'T' && s[10] != 't') || !parse_fixed_digits(s, 11, 2, h) || s[13] != ':' ||
        !parse_fixed_digits(s, 14, 2, mi) || s[16] != ':' || !parse_fixed_digits(s, 17, 2, sec))
        return std::nullopt;
    // The minimum of 20 characters guarantees that s[19] exists.
    size_t pos = 19;
    long long nanos = 0;
    if (s[pos] == '.') {
        size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
        // Pads or cuts to nine digits: .25 gives 250000000, and further digits are dropped without
        // rounding.
        for (size_t i = 0; i < 9; ++i)
            nanos = nanos * 10 + (start + i < pos ? s[start + i] - '0' : 0);
    }
    long long offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!parse_fixed_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !parse_fixed_digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
        pos += 6;
    } else {
        return std::nullopt;
    }
    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // Rejects trailing text, impossible dates such as 30 February, and second 60.
    if (pos != s.size() || !ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    // Local time minus offset is UTC: 12:00+02:00 becomes 10:00Z.
    auto instant = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
    // An offset may move the moment out of the years the UTC form can write.
    if (instant < kFirstWritable || instant > kLastWritable) return std::nullopt;
    return Instant{instant, static_cast<long>(nanos)};
}

}  // namespace certnook::x509
