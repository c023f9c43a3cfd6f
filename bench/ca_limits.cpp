// The CA limits model under a scheduler's load: ENTRIES entries (1 to 3 names each) over 200
// registered domains, first issued over 3 days (a backlog the account limit holds back), then
// renewed every 60 days, for a simulated year in 10-minute ticks. Each tick asks blocked_until
// for 100 entries in turn, due or not, and places the due orders it allows (1 in 50 fails and
// is due again an hour later). Prints the calls made and the mean ns per call of each method,
// in this thread's CPU time (a shared machine's other work does not count).
// Usage: certnook-bench-ca-limits [ENTRIES]   (default 10000)
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/ca_limits.h"

using namespace certnook::service;
using namespace std::chrono_literals;

namespace {

std::chrono::nanoseconds cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (entries <= 0) return 2;
    const char* suffixes[] = {"com", "co.uk", "de", "github.io"};
    std::vector<PlannedOrder> orders;
    std::vector<std::chrono::sys_seconds> due;
    const auto start = std::chrono::sys_seconds{} + std::chrono::days(20000);
    for (int i = 0; i < entries; ++i) {
        std::string domain = "d" + std::to_string(i % 200) + "." + suffixes[i % 4];
        std::string host = "e" + std::to_string(i) + "." + domain;
        PlannedOrder o;
        o.names.push_back(host);
        if (i % 3 >= 1) o.names.push_back("www." + host);
        if (i % 3 == 2) o.names.push_back("*." + host);
        orders.push_back(o);
        due.push_back(start + std::chrono::seconds(static_cast<long>(i) * 3 * 86400 / entries));
    }

    CaLimits limits;
    long checks = 0, records = 0, issued_count = 0, held = 0;
    std::chrono::nanoseconds check_time{}, record_time{};
    const auto end = start + std::chrono::days(365);
    std::size_t next = 0;
    unsigned seed = 1;
    for (auto now = start; now < end; now += 10min) {
        auto t = cpu_now();
        std::vector<std::size_t> allowed;
        for (int k = 0; k < 100; ++k, next = (next + 1) % orders.size()) {
            ++checks;
            if (limits.blocked_until(orders[next], now)) {
                if (due[next] <= now) ++held;
            } else if (due[next] <= now) {
                allowed.push_back(next);
            }
        }
        auto u = cpu_now();
        check_time += u - t;
        for (std::size_t e : allowed) {
            PlannedOrder& o = orders[e];
            limits.ordered(o, now);
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) % 50 == 0) {
                limits.failed(o, now);
                due[e] = now + 1h;
            } else {
                limits.issued(o, now);
                o.renewal = true;
                due[e] = now + std::chrono::days(60);
                ++issued_count;
            }
            records += 2;
        }
        record_time += cpu_now() - u;
    }
    std::printf(
        "entries %d, simulated days 365: %ld checks (%ld held due orders), %ld records, "
        "%ld issued\n",
        entries, checks, held, records, issued_count);
    std::printf(
        "blocked_until: %.0f ns per call\n",
        checks ? static_cast<double>(check_time.count()) / static_cast<double>(checks) : 0.0);
    std::printf(
        "ordered + issued/failed: %.0f ns per call\n",
        records ? static_cast<double>(record_time.count()) / static_cast<double>(records) : 0.0);
}
