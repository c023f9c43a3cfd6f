// The checker's logic against a scripted DNS (real queries are covered by the e2e tests).
#include "dns/propagation_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "dns/challenge_name.h"

namespace certnook::dns {
namespace {

using namespace std::chrono_literals;

// Answers keyed by "server|name|type"; the server part is "" for the system's resolvers.
class ScriptedDns {
  public:
    // Replaces an earlier answer for the same key, so a test can change what a server says between
    // two checks.
    void set(const std::string& server, const std::string& name, uint16_t type, DnsMessage m) {
        std::lock_guard lock(mu_);
        answers_[key(server, name, type)] = std::move(m);
    }
    QueryFn fn() {
        // The function holds a pointer to this object, so the script must outlive the checker that
        // uses it.
        return [this](const std::vector<ServerAddress>& servers, const std::string& name,
                      uint16_t type, const QueryOptions& o) -> Result<DnsMessage> {
            std::lock_guard lock(mu_);
            ++queries_;
            last_recursion_ = o.recursion;
            std::string server = servers.empty() ? "" : servers.front().text();
            auto it = answers_.find(key(server, name, type));
            // A question without a script fails at once with the text of a silent server, so tests
            // need no real waiting for it.
            if (it == answers_.end()) return fail("timed out");
            return it->second;
        };
    }
    AddressFn addr_fn() {
        // Host addresses have their own table and do not add to queries_.
        return [this](const std::string& host, const QueryOptions&) -> Result<std::string> {
            std::lock_guard lock(mu_);
            auto it = addresses_.find(host);
            if (it == addresses_.end()) return fail("cannot find the address of " + host);
            return it->second;
        };
    }
    void set_address(const std::string& host, const std::string& ip) {
        std::lock_guard lock(mu_);
        addresses_[host] = ip;
    }
    int queries() {
        std::lock_guard lock(mu_);
        return queries_;
    }
    bool last_recursion() {
        std::lock_guard lock(mu_);
        return last_recursion_;
    }

  private:
    static std::string key(const std::string& s, const std::string& n, uint16_t t) {
        return s + "|" + n + "|" + std::to_string(t);
    }
    // Guards both tables, the counter and the flag: WaitForAll checks records concurrently, so the
    // query function can run on several threads.
    std::mutex mu_;
    std::map<std::string, DnsMessage> answers_;
    std::map<std::string, std::string> addresses_;
    int queries_ = 0;
    // Starts as true, so reading false proves that a query was made without recursion.
    bool last_recursion_ = true;
};

DnsMessage answer(int rcode, std::vector<ResourceRecord> rrs) {
    DnsMessage m;
    m.rcode = rcode;
    m.answers = std::move(rrs);
    return m;
}

// example.com is a zone with two name servers; the challenge name does not exist yet.
void script_zone(ScriptedDns& dns) {
    // The walk up from the challenge name meets two kinds of "not here": a name that does not
    // exist, then one that exists without a SOA record. Both must lead one label up, until
    // example.com answers with its own SOA.
    dns.set("", "_acme-challenge.www.example.com", kTypeSOA, answer(kRcodeNxDomain, {}));
    dns.set("", "www.example.com", kTypeSOA, answer(kRcodeNoError, {}));
    dns.set("", "example.com", kTypeSOA,
            answer(kRcodeNoError, {{"example.com", kTypeSOA, "ns1.example.com"}}));
    dns.set("", "example.com", kTypeNS,
            answer(kRcodeNoError, {{"example.com", kTypeNS, "ns1.example.com"},
                                   {"example.com", kTypeNS, "ns2.example.net"}}));
    // One IPv4 and one IPv6 address, so both text forms of a server are covered.
    dns.set_address("ns1.example.com", "192.0.2.1");
    dns.set_address("ns2.example.net", "2001:db8::2");
}

// Puts the values into one answer, one TXT record for each, replacing what the server served for
// that name before.
void serve_txt(ScriptedDns& dns, const std::string& server, const std::string& name,
               const std::vector<std::string>& values) {
    std::vector<ResourceRecord> rrs;
    for (const auto& v : values) rrs.push_back({name, kTypeTXT, v});
    dns.set(server, name, kTypeTXT, answer(kRcodeNoError, rrs));
}

TEST(PropagationChecker, FindsAuthoritativeServersBySoaWalk) {
    ScriptedDns dns;
    script_zone(dns);
    PropagationChecker checker(ResolverSettings{}, dns.fn(), dns.addr_fn());
    // Asked with a trailing dot, while the scripted names have none: the checker must drop it
    // before it queries.
    auto zone = checker.FindZone("_acme-challenge.www.example.com.");
    ASSERT_TRUE(zone.has_value()) << zone.error().message;
    EXPECT_EQ(*zone, "example.com");
    auto servers = checker.ServersFor("_acme-challenge.www.example.com");
    ASSERT_TRUE(servers.has_value()) << servers.error().message;
    ASSERT_EQ(servers->size(), 2u);
    // Servers keep the order of the NS records, and discovery adds port 53.
    EXPECT_EQ((*servers)[0].text(), "192.0.2.1:53");
    EXPECT_EQ((*servers)[1].text(), "[2001:db8::2]:53");
}

TEST(PropagationChecker, SoaBehindCnameIsNotTheZone) {
    ScriptedDns dns;
    // Resolvers follow an alias and may add the target's SOA to the answer. That record belongs to
    // target.example.org, not to the name asked for, so the walk must pass over it and go on to
    // example.com.
    dns.set("", "alias.example.com", kTypeSOA,
            answer(kRcodeNoError, {{"alias.example.com", kTypeCNAME, "target.example.org"},
                                   {"target.example.org", kTypeSOA, "ns.example.org"}}));
    dns.set("", "example.com", kTypeSOA,
            answer(kRcodeNoError, {{"example.com", kTypeSOA, "ns1.example.com"}}));
    PropagationChecker checker(ResolverSettings{}, dns.fn());
    EXPECT_EQ(checker.FindZone("alias.example.com").value_or("?"), "example.com");
}

TEST(PropagationChecker, ServfailDuringSoaWalkIsAnError) {
    ScriptedDns dns;
    // Code 2 is SERVFAIL. Unlike NXDOMAIN it says nothing about the name, so going up a label
    // could settle on the wrong zone; the walk has to stop with an error.
    dns.set("", "a.example.com", kTypeSOA, answer(2, {}));
    PropagationChecker checker(ResolverSettings{}, dns.fn());
    auto zone = checker.FindZone("a.example.com");
    ASSERT_FALSE(zone.has_value());
    EXPECT_NE(zone.error().message.find("SERVFAIL"), std::string::npos);
}

TEST(PropagationChecker, EveryAuthoritativeServerMustServeTheValue) {
    ScriptedDns dns;
    script_zone(dns);
    const std::string name = "_acme-challenge.www.example.com";
    PropagationChecker checker(ResolverSettings{}, dns.fn(), dns.addr_fn());
    // Found once and passed to each Check below, so that from the second step on just the answer
    // of the second server changes.
    auto servers = checker.ServersFor(name).value();
    TxtRecord rec{name, "token-1"};

    // One matching value among several is enough: a name can hold TXT values of more than one
    // challenge at a time.
    serve_txt(dns, "192.0.2.1:53", name, {"other", "token-1"});
    auto silent = checker.Check(rec, servers);  // the second server never answers
    ASSERT_FALSE(silent.has_value());
    EXPECT_NE(silent.error().message.find("[2001:db8::2]:53"), std::string::npos)
        << silent.error().message;

    // The server now replies, but denies the name; the error must tell this apart from silence.
    dns.set("[2001:db8::2]:53", name, kTypeTXT, answer(kRcodeNxDomain, {}));
    auto missing = checker.Check(rec, servers);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("NXDOMAIN"), std::string::npos);

    // The name exists with another value, as when an old record is still being served. The error
    // then quotes the value that was expected.
    serve_txt(dns, "[2001:db8::2]:53", name, {"token-2"});
    auto wrong = checker.Check(rec, servers);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().message.find("value: token-1"), std::string::npos);

    serve_txt(dns, "[2001:db8::2]:53", name, {"token-2", "token-1"});
    EXPECT_TRUE(checker.Check(rec, servers).has_value());
    EXPECT_FALSE(dns.last_recursion());  // authoritative servers are asked without recursion
}

TEST(PropagationChecker, ConfiguredResolversReplaceDiscovery) {
    ScriptedDns dns;
    ResolverSettings settings;
    settings.servers = {{"127.0.0.1", 8053}};
    serve_txt(dns, "127.0.0.1:8053", "_acme-challenge.a.test", {"v"});
    PropagationChecker checker(settings, dns.fn());
    // With servers configured no SOA or NS query may be needed: the script holds just the TXT
    // answer, and other questions would fail.
    auto status = checker.WaitForAll({{"_acme-challenge.a.test", "v"}}, 1s, 10ms);
    EXPECT_TRUE(status.has_value()) << status.error().message;
    EXPECT_TRUE(dns.last_recursion());
}

TEST(PropagationChecker, TimeOutNamesTheMissingRecordAfterCheckingAllConcurrently) {
    ScriptedDns dns;
    ResolverSettings settings;
    settings.servers = {{"127.0.0.1", 8053}};
    // The other two names have no script, so their checks keep failing until the 300 ms are used
    // up.
    serve_txt(dns, "127.0.0.1:8053", "_acme-challenge.ok.test", {"v"});
    PropagationChecker checker(settings, dns.fn());
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    auto status = checker.WaitForAll({{"_acme-challenge.ok.test", "v"},
                                      {"_acme-challenge.missing.test", "w"},
                                      {"_acme-challenge.missing2.test", "x"}},
                                     300ms, 50ms);
    // Capturing ends before the first assertion, since a failed ASSERT returns from the test and
    // would leave stderr captured.
    std::string log = testing::internal::GetCapturedStderr();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(status.has_value());
    // Two records are missing; the error names the first of them in the order given.
    EXPECT_NE(status.error().message.find("_acme-challenge.missing.test"), std::string::npos)
        << status.error().message;
    // Concurrent waits: three records cost one time-out, not three.
    EXPECT_LT(took, 900ms);
    // The error does not have to mention missing2, so the log is what shows that it was waited for
    // too.
    EXPECT_NE(log.find("[INFO] [_acme-challenge.missing2.test] acme: Waiting for DNS record "
                       "propagation."),
              std::string::npos)
        << log;
}

TEST(PropagationChecker, ZeroTimeoutStillChecksOnce) {
    ScriptedDns dns;
    ResolverSettings settings;
    settings.servers = {{"127.0.0.1", 8053}};
    serve_txt(dns, "127.0.0.1:8053", "_acme-challenge.a.test", {"v"});
    PropagationChecker checker(settings, dns.fn());
    testing::internal::CaptureStderr();
    // The check has to come before the look at the deadline; otherwise a limit of 0 would fail
    // even though the record is already served.
    auto status = checker.WaitForAll({{"_acme-challenge.a.test", "v"}}, 0ms, 0ms);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(status.has_value());
}

TEST(ChallengeName, StripsWildcardAndFollowsCnameChain) {
    ScriptedDns dns;
    // A chain of two aliases: the challenge name leads to hop.example.net, and that to
    // final.acme.example.org.
    dns.set(
        "", "_acme-challenge.example.com", kTypeCNAME,
        answer(kRcodeNoError, {{"_acme-challenge.example.com", kTypeCNAME, "hop.example.net"}}));
    dns.set("", "hop.example.net", kTypeCNAME,
            answer(kRcodeNoError, {{"hop.example.net", kTypeCNAME, "final.acme.example.org"}}));
    // An answer without a CNAME record ends the chain, and the name reached so far is the result.
    dns.set("", "final.acme.example.org", kTypeCNAME, answer(kRcodeNoError, {}));
    ResolverSettings follow;
    // "*.Example.com" loses its wildcard and its capital letter before the prefix is added; the
    // scripted key is lower case, so the first lookup would miss otherwise.
    EXPECT_EQ(challenge_fqdn("*.Example.com", follow, dns.fn()).value_or("?"),
              "final.acme.example.org");
    ResolverSettings no_follow;
    // The aliases are still scripted, but with this off the prefixed name is returned as it is.
    no_follow.follow_cname = false;
    EXPECT_EQ(challenge_fqdn("*.example.com", no_follow, dns.fn()).value_or("?"),
              "_acme-challenge.example.com");
    // lookups that fail leave the name as it is
    EXPECT_EQ(challenge_fqdn("other.example.com", follow, dns.fn()).value_or("?"),
              "_acme-challenge.other.example.com");
    // Nothing remains after the wildcard is removed, and a bare "_acme-challenge." would be no
    // usable name, so this is an error just like the empty domain.
    EXPECT_FALSE(challenge_fqdn("*.", follow, dns.fn()).has_value());
    EXPECT_FALSE(challenge_fqdn("", follow, dns.fn()).has_value());
}

TEST(ChallengeName, CnameLoopStops) {
    ScriptedDns dns;
    // The two names point at each other: _acme-challenge.a.test to b.test and back.
    dns.set("", "_acme-challenge.a.test", kTypeCNAME,
            answer(kRcodeNoError, {{"_acme-challenge.a.test", kTypeCNAME, "b.test"}}));
    dns.set("", "b.test", kTypeCNAME,
            answer(kRcodeNoError, {{"b.test", kTypeCNAME, "_acme-challenge.a.test"}}));
    auto name = challenge_fqdn("a.test", ResolverSettings{}, dns.fn());
    ASSERT_TRUE(name.has_value());
    // The step back to a name already visited is not taken, so the last new name is the result,
    // and the loop is not an error.
    EXPECT_EQ(*name, "b.test");
    // Two lookups are enough to see the loop. A small bound shows that the repeated name stops the
    // walk, not a long series of hops.
    EXPECT_LT(dns.queries(), 5);
}

}  // namespace
}  // namespace certnook::dns
