// A year of renewals over 10,000 entries on a simulated clock: the scheduler against a model CA
// that enforces Let's Encrypt's order limits itself, issues 6-, 45- and 90-day certificates,
// offers renewal windows for half of them and revokes 3,000 certificates at five days' notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/capture.h"
#include "service/renewal_scheduler.h"

namespace certnook::service {
namespace {

using namespace std::chrono;

constexpr int kEntries = 10000;
constexpr int kDomains = 200;
constexpr int kPool = 4;
constexpr seconds kIssueTakes{90};  // DNS propagation and validation
constexpr seconds kLookEvery = hours(1);
const sys_seconds kStart = sys_days{2027y / January / 1};
const sys_seconds kEnd = kStart + days(365);
// 3,000 certificates with renewal windows are revoked five days after their windows move to now.
const sys_seconds kMassRevocation = kStart + days(100);
constexpr seconds kRevocationNotice = days(5);
constexpr int kRevoked = 3000;
// 500 entries join on day 200, 100 under each of five registered domains whose entries hold
// 90-day certificates: far more than the 50 new certificates a week each domain is allowed.
const sys_seconds kNewEntriesDay = kStart + days(200);
constexpr int kNewEntries = 500;

struct Cert {
    sys_seconds not_before, not_after;
    int serial = 0;
    bool revoking = false;  // in the mass revocation
};

struct Entry {
    std::string name, host, registered, ari_id;
    seconds lifetime{};
    bool ari = false;
    std::optional<Cert> cert;
    bool expiry_counted = false;
};

// Sliding-window counters of what the CA has seen.
class Window {
  public:
    explicit Window(seconds span) : span_(span) {}
    size_t count(sys_seconds now) {
        while (!times_.empty() && times_.front() <= now - span_) times_.pop_front();
        return times_.size();
    }
    void add(sys_seconds t) { times_.push_back(t); }

  private:
    seconds span_;
    std::deque<sys_seconds> times_;
};

// The CA: refuses an order (rateLimited) that its limits do not allow, independently of the
// scheduler's own model of them.
class ModelCa {
  public:
    bool order(const Entry& e, sys_seconds now) {
        // A renewal inside the window the CA suggested is exempt.
        const bool exempt = e.cert && e.ari && now >= window_of(*e.cert).first;
        if (!exempt) {
            if (account_.count(now) >= 300) return false;
            if (!e.cert && domain(e.registered).count(now) >= 50) return false;
            if (name_set(e.host).count(now) >= 5) return false;
        }
        account_.add(now);
        return true;
    }
    Cert issue(Entry& e, sys_seconds now) {
        domain(e.registered).add(now);
        name_set(e.host).add(now);
        return Cert{now, now + e.lifetime, ++serials_};
    }
    // Renewal windows: the middle third's start, one fifteenth of the lifetime wide; for a
    // certificate about to be revoked, from the revocation's announcement for a day.
    static std::pair<sys_seconds, sys_seconds> window_of(const Cert& c) {
        if (c.revoking) return {kMassRevocation, kMassRevocation + days(1)};
        const seconds life = c.not_after - c.not_before;
        const sys_seconds start = c.not_after - life / 3;
        return {start, start + life / 15};
    }

  private:
    Window& domain(const std::string& d) { return domains_.try_emplace(d, days(7)).first->second; }
    Window& name_set(const std::string& s) { return sets_.try_emplace(s, days(7)).first->second; }

    Window account_{hours(3)};
    std::unordered_map<std::string, Window> domains_, sets_;
    int serials_ = 0;
};

class Simulation {
  public:
    Simulation() {
        for (int i = 0; i < kEntries; ++i) add_entry(i, i % kDomains, true);
        scheduler_ = std::make_unique<RenewalScheduler>(deps());
    }

    void run() {
        sys_seconds next_look = kStart;
        std::multimap<sys_seconds, RenewalJob> running;
        while (now_ < kEnd) {
            // Issuances that end now.
            while (!running.empty() && running.begin()->first <= now_) {
                RenewalJob job = std::move(running.begin()->second);
                running.erase(running.begin());
                Entry& e = entry(job.domain.Name);
                e.cert = ca_.issue(e, now_);
                e.expiry_counted = false;
                ++issued_;
                scheduler_->Done(job, Status{});
            }
            if (now_ >= next_look) {
                look();
                next_look += kLookEvery;
            }
            while (static_cast<int>(running.size()) < kPool) {
                auto job = scheduler_->Next();
                if (!job) break;
                ++orders_;
                if (!ca_.order(entry(job->domain.Name), now_)) {
                    ++rate_limited_;
                    scheduler_->Done(*job, fail("urn:ietf:params:acme:error:rateLimited"));
                    continue;
                }
                running.emplace(now_ + kIssueTakes, std::move(*job));
                max_in_flight_ = std::max(max_in_flight_, static_cast<int>(running.size()));
                max_running_ = std::max(max_running_, scheduler_->running());
            }
            sys_seconds next = next_look;
            if (!running.empty()) next = std::min(next, running.begin()->first);
            if (static_cast<int>(running.size()) < kPool)
                if (auto free_at = scheduler_->NextFreeAt(); free_at && *free_at > now_)
                    next = std::min(next, *free_at);
            now_ = next;
        }
    }

    void print() const {
        std::printf(
            "simulation: %d entries (+%d on day 200) over %d registered domains, 365 days, "
            "pool %d: %lld orders, %lld issued, %lld rateLimited, %lld expired, "
            "%lld revoked while in use, %lld of %d revoked replaced in time, "
            "at most %d in flight; %lld entries without a certificate at the end\n",
            kEntries, kNewEntries, kDomains, kPool, orders_, issued_, rate_limited_, expired_,
            revoked_in_use_, revoked_replaced_, kRevoked, max_in_flight_, without_cert());
    }

    long long orders_ = 0, issued_ = 0, rate_limited_ = 0, expired_ = 0, revoked_in_use_ = 0,
              revoked_replaced_ = 0;
    int max_in_flight_ = 0;
    size_t max_running_ = 0;

    long long without_cert() const {
        return std::count_if(entries_.begin(), entries_.end(),
                             [](const Entry& e) { return !e.cert; });
    }

  private:
    void add_entry(int i, int domain, bool with_cert) {
        Entry e;
        e.name = "e" + std::to_string(i);
        e.registered = "d" + std::to_string(domain) + ".com";
        e.host = e.name + "." + e.registered;
        // Newcomers take 90-day certificates: 50 six-day ones under one domain would renew
        // more than 50 times a week, and the CA would then let no new name of it in at all.
        e.lifetime = !with_cert   ? days(90)
                     : i % 10 < 2 ? days(6)
                     : i % 10 < 5 ? days(45)
                                  : days(90);
        e.ari = i % 2 == 0;
        if (with_cert) {
            // All issued on the same day, the harshest start.
            const sys_seconds at = kStart - days(1) + seconds(i * 8);
            e.cert = Cert{at, at + e.lifetime, -i - 1};
        }
        index_[e.name] = entries_.size();
        entries_.push_back(std::move(e));
        domains_.push_back(config::Domain{entries_.back().name, "admin@example.com",
                                          std::vector<std::string>{entries_.back().host}});
    }

    Entry& entry(const std::string& name) { return entries_[index_.at(name)]; }

    void look() {
        if (now_ >= kNewEntriesDay && entries_.size() == static_cast<size_t>(kEntries))
            for (int i = 0; i < kNewEntries; ++i) add_entry(kEntries + i, 5 + i % 5, false);
        if (now_ >= kMassRevocation && !revocation_announced_) {
            revocation_announced_ = true;
            int marked = 0;
            for (Entry& e : entries_)
                if (e.ari && e.cert && marked < kRevoked) {
                    e.cert->revoking = true;
                    revoking_.push_back({e.name, e.cert->serial});
                    ++marked;
                }
        }
        if (now_ >= kMassRevocation + kRevocationNotice && !revocation_done_) {
            revocation_done_ = true;
            for (const auto& [name, serial] : revoking_) {
                if (entry(name).cert->serial == serial)
                    ++revoked_in_use_;
                else
                    ++revoked_replaced_;
            }
        }
        for (Entry& e : entries_)
            if (e.cert && now_ >= e.cert->not_after && !e.expiry_counted) {
                e.expiry_counted = true;
                ++expired_;
            }
        scheduler_->Look(domains_);
    }

    RenewalDeps deps() {
        RenewalDeps d;
        d.entry_complete = [this](const config::Domain& dom) {
            return entry(dom.Name).cert.has_value();
        };
        d.validity = [this](const config::Domain& dom) {
            const Cert& c = *entry(dom.Name).cert;
            store::CertInfoDetails v;
            v.NotBefore = c.not_before;
            v.NotAfter = c.not_after;
            return v;
        };
        d.renewal_info = [this](const config::Domain& dom) -> Result<std::optional<AriWindow>> {
            const Entry& e = entry(dom.Name);
            if (!e.ari) return std::optional<AriWindow>();
            auto [start, end] = ModelCa::window_of(*e.cert);
            return std::optional<AriWindow>(
                AriWindow{e.name + "." + std::to_string(e.cert->serial), start, end, "", hours(6)});
        };
        d.load_record = [](const config::Domain&) -> Result<std::optional<store::RenewalRecord>> {
            return std::optional<store::RenewalRecord>();
        };
        d.save_record = [](const config::Domain&, const store::RenewalRecord&) { return Status{}; };
        d.issue = [](const config::Domain&) -> Status { return fail("not used"); };
        d.now = [this] { return SysNanos(now_); };
        d.random_fraction = [this] { return std::uniform_real_distribution<double>()(random_); };
        return d;
    }

    sys_seconds now_ = kStart;
    std::vector<Entry> entries_;
    std::vector<config::Domain> domains_;
    std::unordered_map<std::string, size_t> index_;
    std::vector<std::pair<std::string, int>> revoking_;
    bool revocation_announced_ = false, revocation_done_ = false;
    ModelCa ca_;
    std::mt19937_64 random_{20270101};
    std::unique_ptr<RenewalScheduler> scheduler_;
};

TEST(RenewalSimulation, AYearOfTenThousandEntriesNeverExpiresNorMeetsTheLimits) {
    Simulation sim;
    {
        log::LogCapture quiet;
        sim.run();
    }
    sim.print();
    EXPECT_EQ(sim.expired_, 0);
    EXPECT_EQ(sim.rate_limited_, 0);
    EXPECT_EQ(sim.revoked_in_use_, 0);
    EXPECT_EQ(sim.revoked_replaced_, kRevoked);
    EXPECT_LE(sim.max_in_flight_, kPool);
    EXPECT_LE(sim.max_running_, static_cast<size_t>(kPool));
    // The newcomers wait for their domains' weekly allowance, but not for ever.
    EXPECT_EQ(sim.without_cert(), 0);
    EXPECT_GT(sim.issued_, kEntries);
}

}  // namespace
}  // namespace certnook::service
