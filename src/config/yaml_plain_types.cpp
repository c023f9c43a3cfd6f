/*
 * Decides whether a text, written bare, would be taken for something other than a string by a YAML
 * reader. reads_as_other_type compares it with a fixed word list and then tries hand-written
 * matchers for integers, floats, base-60 numbers and dates. Each matcher moves a Scan over the
 * same text and accepts only when its whole form fits. The YAML writer relies on the answer to
 * choose quotes.
 */
#include "config/yaml_plain_types.h"

#include <cstddef>

namespace certnook::config {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A read position in the text with the few steps the number and time forms need.
struct Scan {
    // The view does not own its characters, and a Scan is cheap to copy, so a matcher that must
    // try several readings starts a new one at a saved index instead of rewinding.
    std::string_view s;
    size_t i = 0;

    bool done() const { return i == s.size(); }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    bool eat_any(std::string_view set) {
        if (i < s.size() && set.find(s[i]) != std::string_view::npos) return ++i, true;
        return false;
    }
    // Consumes characters of `set` (up to `max`); how many were taken.
    size_t run(std::string_view set, size_t max = std::string_view::npos) {
        size_t start = i;
        // The limit is tested before eat_any, so a character beyond `max` is never consumed. The
        // loop needs no body because eat_any moves `i` itself.
        while (i - start < max && eat_any(set)) {
        }
        return i - start;
    }
};

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsUnderscore = "0123456789_";

// [-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)
bool is_integer(std::string_view s) {
    Scan c{s};
    c.eat_any("+-");
    size_t after_sign = c.i;
    // Every prefix is tried from just after the sign, with its own Scan, so a failed attempt
    // leaves `c` in place for the decimal form below. "0x1F" matches the third entry. "089" fails
    // the octal entry, since 8 is not in its set, and is then accepted as decimal.
    for (auto [prefix, set] : {std::pair<std::string_view, std::string_view>{"0b", "01_"},
                               {"0o", "01234567_"},
                               {"0x", "0123456789abcdefABCDEF_"},
                               {"0", "01234567_"}}) {
        Scan p{s, after_sign};
        if (s.substr(after_sign).starts_with(prefix)) {
            p.i += prefix.size();
            if (p.run(set) > 0 && p.done()) return true;
        }
    }
    // The first character must be a digit, not an underscore: "1_000" is an integer and "_1" is
    // not. A lone "0" also ends up here, because the prefix loop wants at least one character
    // after the prefix.
    return c.run(kDigits, 1) == 1 && (c.run(kDigitsUnderscore), c.done());
}

// [-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?
bool is_float(std::string_view s) {
    Scan c{s};
    c.eat_any("+-");
    // A leading dot needs a digit after it, so "." and ".e5" are not numbers; after leading digits
    // the fraction may be empty, so "1." is one.
    if (c.eat('.')) {
        if (c.run(kDigits) == 0) return false;
    } else {
        if (c.run(kDigits, 1) == 0) return false;
        c.run(kDigitsUnderscore);
        if (c.eat('.')) c.run(kDigitsUnderscore);
    }
    if (c.eat_any("eE")) {
        c.eat_any("+-");
        if (c.run(kDigits) == 0) return false;
    }
    return c.done();
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool is_sexagesimal(std::string_view s) {
    Scan c{s};
    c.eat_any("+-");
    if (c.run(kDigits, 1) == 0) return false;
    c.run(kDigitsUnderscore);
    size_t groups = 0;
    // "12:30:45" passes with two groups. "1:75" fails: 7 cannot start a two-digit group, so only
    // the 7 is taken and the 5 is left over, which done() rejects.
    while (c.eat(':')) {
        // Two digits when the first is 0-5 and a digit follows, else one.
        if (c.i + 1 < s.size() && s[c.i] >= '0' && s[c.i] <= '5' && is_digit(s[c.i + 1]))
            c.i += 2;
        else if (c.run(kDigits, 1) == 0)
            return false;
        ++groups;
    }
    // Without a colon group this is an ordinary number, which is_integer and is_float judge.
    if (groups == 0) return false;
    if (c.eat('.')) c.run(kDigitsUnderscore);
    return c.done();
}

// hh:mm:ss at `i` (hours of `hour_digits`) followed by anything but a line break.
bool is_time_from(std::string_view s, size_t i, size_t hour_digits) {
    Scan c{s, i};
    // The hour must have exactly `hour_digits` digits and a colon right after them: for "10:00:00"
    // the attempt with one digit stops at the 0, and the one with two succeeds.
    if (c.run(kDigits, hour_digits) != hour_digits || !c.eat(':') || c.run(kDigits, 2) != 2 ||
        !c.eat(':') || c.run(kDigits, 2) != 2)
        return false;
    return s.find_first_of("\r\n", c.i) == std::string_view::npos;
}

// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ]|[ \t]+)?([0-9]{1,2}:[0-9]{2}:[0-9]{2}.*)?
bool is_date_time(std::string_view s) {
    Scan c{s};
    if (c.run(kDigits, 4) != 4 || !c.eat('-') || c.run(kDigits, 2) == 0 || !c.eat('-'))
        return false;
    // The day and the hour may each have one or two digits: try every split.
    for (size_t day = 1; day <= 2; ++day) {
        Scan d{s, c.i};
        if (d.run(kDigits, day) != day) continue;
        if (d.done()) return true;
        size_t after_day = d.i;
        // Three places where a time may begin: directly after the day, after a single T, t or
        // space, and after a whole run of blanks. A separator that is not there leaves its entry
        // at after_day, which merely repeats the first attempt.
        size_t starts[] = {after_day, after_day, after_day};
        if (d.eat_any("Tt ")) starts[1] = d.i;
        Scan blanks{s, after_day};
        if (blanks.run(" \t") > 0) starts[2] = blanks.i;
        for (size_t start : starts) {
            // A date followed by nothing but its separator counts too, as in "2024-01-02T".
            if (start == s.size() && start != after_day) return true;
            for (size_t hour = 1; hour <= 2; ++hour)
                if (is_time_from(s, start, hour)) return true;
        }
    }
    return false;
}

}  // namespace

// The word comparison is exact in case, so "Null" matches and "nULL" does not. The empty text
// counts because a bare empty value reads back as null.
bool reads_as_other_type(std::string_view s) {
    static constexpr std::string_view kWords[] = {
        "~",     "null",  "Null",  "NULL",  "true",  "True", "TRUE", "false", "False", "FALSE",
        "y",     "Y",     "yes",   "Yes",   "YES",   "n",    "N",    "no",    "No",    "NO",
        "on",    "On",    "ON",    "off",   "Off",   "OFF",  ".inf", ".Inf",  ".INF",  "+.inf",
        "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
    for (std::string_view w : kWords)
        if (s == w) return true;
    if (s.empty()) return true;
    return is_integer(s) || is_float(s) || is_sexagesimal(s) || is_date_time(s);
}

}  // namespace certnook::config
