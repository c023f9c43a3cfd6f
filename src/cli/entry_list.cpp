/*
 * Renders a list of EntryStatus values as text in three forms and returns it; printing is left to
 * the caller. The table and the tab-separated lines both go through row_of, which turns one entry
 * into a fixed array of cleaned, non-empty fields. The JSON form reads EntryStatus directly, so it
 * can keep null apart from text and give values that the rows merge. All three take their wording
 * from the same small helpers, so a changed word shows up in each form.
 */
#include "cli/entry_list.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/log_excerpt.h"
#include "base/strings.h"
#include "json/writer.h"
#include "x509/cert_time.h"

namespace certnook::cli {
namespace {

using service::EntryStatus;

// Must match the number of values in row_of, whose order is also the column order. With fewer
// values the remaining fields would be empty strings and print as "-".
constexpr size_t kColumns = 9;
using Row = std::array<std::string, kColumns>;
constexpr const char* kNone = "-";
// A table row names this many host names, then how many more there are.
constexpr size_t kTableHosts = 3;

std::string utc(std::chrono::sys_seconds t) {
    return x509::rfc3339_utc(x509::Instant{t, 0});
}

// Text from the configuration or a remote answer, on one line and without terminal sequences.
std::string one_line(std::string_view text) {
    // The limit is the largest size_t, so no text is cut for its length.
    return log_excerpt(text, std::numeric_limits<size_t>::max());
}

const char* state_word(service::StoredState state) {
    switch (state) {
        case service::StoredState::kNoCertificate:
            return "no-certificate";
        case service::StoredState::kIncomplete:
            return "incomplete";
        case service::StoredState::kUnreadable:
            return "unreadable";
        case service::StoredState::kValid:
            break;
    }
    return "valid";
}

// The reason, and what the store lacks when it lacks something (a hold comes first).
std::string why(const EntryStatus& e) {
    // An incomplete entry with problem "no key" reads "incomplete (no key)", and the reason word
    // is dropped. Under a rate-limit hold it reads the hold's word, then "; incomplete (no key)".
    std::string text = service::reason_word(e.reason);
    if (e.state == service::StoredState::kValid) return text;
    std::string state = state_word(e.state);
    if (!e.problem.empty()) state += " (" + e.problem + ")";
    return e.reason == service::NextReason::kRateLimitHold ? text + "; " + state : state;
}

const char* result_word(const EntryStatus& e) {
    // A problem reading the last attempt wins over the attempt itself; error_text tests in the
    // same order, so result and error describe the same thing.
    if (!e.last_problem.empty()) return "unreadable";
    if (!e.last) return kNone;
    return e.last->ok ? "ok" : "failed";
}

std::string error_text(const EntryStatus& e) {
    if (!e.last_problem.empty()) return e.last_problem;
    if (e.last && !e.last->ok) return e.last->error;
    return "";
}

Row row_of(const EntryStatus& e, std::string hosts) {
    Row row{e.name,
            std::move(hosts),
            e.not_after ? utc(*e.not_after) : kNone,
            e.days_left ? std::to_string(*e.days_left) : kNone,
            e.due ? "now" : utc(e.next),
            why(e),
            e.last ? utc(e.last->at) : kNone,
            result_word(e),
            error_text(e)};
    // Emptiness is tested after cleaning, so a field that cleaning leaves blank also becomes "-".
    for (std::string& field : row) {
        field = one_line(field);
        if (field.empty()) field = kNone;
    }
    return row;
}

// Characters, not bytes: host names and errors may hold UTF-8.
size_t width(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é" is C3 A9: C3 counts, A9
    // does not, so the width is 1.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string table_hosts(const std::vector<std::string>& hosts) {
    if (hosts.size() <= kTableHosts) return join(hosts, ",");
    std::vector<std::string> first(hosts.begin(), hosts.begin() + kTableHosts);
    // Five hosts a to e give "a,b,c (+2)".
    return join(first, ",") + strprintf(" (+%zu)", hosts.size() - kTableHosts);
}

}  // namespace

std::string entries_table(const std::vector<EntryStatus>& entries) {
    // The result and its error share the last column: "failed: ...".
    constexpr size_t kShown = kColumns - 1;
    std::vector<std::array<std::string, kShown>> rows;
    rows.push_back(
        {"NAME", "HOSTS", "NOT AFTER", "DAYS", "NEXT RENEWAL", "WHY", "LAST ATTEMPT", "RESULT"});
    for (const EntryStatus& e : entries) {
        Row r = row_of(e, table_hosts(e.hosts));
        std::array<std::string, kShown> shown;
        // Moves the first eight fields and leaves the ninth, the error, in `r`, where the next
        // line still reads it. A failed attempt becomes "failed: " and its error; a successful one
        // has "-" there and stays "ok".
        std::move(r.begin(), r.begin() + kShown, shown.begin());
        if (r[kShown] != kNone) shown[kShown - 1] += ": " + r[kShown];
        rows.push_back(std::move(shown));
    }
    std::array<size_t, kShown> widths{};
    for (const auto& r : rows)
        for (size_t i = 0; i < kShown; ++i) widths[i] = std::max(widths[i], width(r[i]));
    std::string out;
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < kShown; ++i) {
            line += r[i];
            // Pads to the widest value plus two spaces: "NAME" in a column 11 wide gets 11 - 4 + 2
            // = 9. The subtraction cannot wrap, since `widths` holds the maximum over these same
            // rows, header included. The last column gets no padding, so lines don't end in
            // blanks.
            if (i + 1 < kShown) line.append(widths[i] - width(r[i]) + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

std::string entries_lines(const std::vector<EntryStatus>& entries) {
    std::string out;
    for (const EntryStatus& e : entries) {
        // Unlike the table, this gives the full host list, since a program may read it.
        const Row row = row_of(e, join(e.hosts, ","));
        // Names read back from the store: one line, like the rest.
        const std::string left = one_line(join(e.records_left, ","));
        out += join(std::vector<std::string>(row.begin(), row.end()), "\t") + "\t" +
               (left.empty() ? std::string(kNone) : left) + "\n";
    }
    return out;
}

std::string entries_json(const std::vector<EntryStatus>& entries) {
    auto time_or_null = [](json::Writer& w, const std::optional<std::chrono::sys_seconds>& t) {
        if (t)
            w.string(utc(*t));
        else
            w.null();
    };
    json::Writer w(4);
    w.begin_array();
    for (const EntryStatus& e : entries) {
        w.begin_object().member("name", e.name);
        w.key("hosts").string_list(e.hosts);
        w.member("state", state_word(e.state));
        w.key("problem");
        if (e.problem.empty())
            w.null();
        else
            w.string(e.problem);
        w.key("notAfter");
        time_or_null(w, e.not_after);
        w.key("daysLeft");
        if (e.days_left)
            w.integer(*e.days_left);
        else
            w.null();
        // Kept apart from nextRenewal, which holds the real time even when the entry is due; the
        // rows print "now" instead.
        w.key("due").boolean(e.due);
        w.member("nextRenewal", utc(e.next));
        w.member("reason", service::reason_word(e.reason));
        w.key("heldUntil");
        time_or_null(w, e.held_until);
        w.key("lastAttempt");
        // Null means that no attempt is known. When the record could not be read, an object is
        // written with result "unreadable" and the problem as its error, and `at` is null if there
        // is no attempt to take it from.
        if (!e.last && e.last_problem.empty()) {
            w.null();
        } else {
            w.begin_object().key("at");
            time_or_null(w, e.last ? std::optional(e.last->at) : std::nullopt);
            w.member("result", result_word(e));
            const std::string error = error_text(e);
            w.key("error");
            if (error.empty())
                w.null();
            else
                w.string(error);
            w.end_object();
        }
        w.key("challengeRecordsLeft").string_list(e.records_left);
        w.end_object();
    }
    return w.end_array().take() + "\n";
}

}  // namespace certnook::cli
