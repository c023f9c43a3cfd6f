/*
 * Splits an optional unit letter off the end of the text, checks that the rest is a plain number
 * and returns seconds.
 */
#include "base/duration.h"

#include "base/strings.h"

namespace certnook {

Result<long long> parse_duration(const std::string& text) {
    long long unit = 1;
    std::string digits = text;
    if (!text.empty()) {
        switch (text.back()) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            default:
                unit = 0;
                break;
        }
        // "90" ends in no unit letter, so it stays whole and counts seconds; "12x" keeps its x and
        // fails the digit check below.
        if (unit != 0)
            digits.pop_back();
        else
            unit = 1;
    }
    long long n = 0;
    bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    // The limit is divided instead of multiplying n, so a huge n cannot overflow: "366d" passes
    // and "367d" fails, as 366 * 86400 / 86400 is 366.
    if (!plain || !parse_int64(digits, n) || n <= 0 || n > 366LL * 86400 / unit)
        return fail("invalid duration \"" + text + "\": use a whole number with s, m, h or d");
    return n * unit;
}

}  // namespace certnook
