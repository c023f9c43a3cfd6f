// Reading the configuration again: what a good file changes, and that a bad one changes
// nothing; and the swap of snapshots while readers hold the old one (ThreadSanitizer runs the
// concurrent case).
#include "service/config_reload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config_changes.h"
#include "config/defaults.h"
#include "config/yaml_form.h"
#include "log/capture.h"
#include "service_test_support.h"

namespace certnook::service {
namespace {

using config::AppConfig;
using config::Domain;
using testing_support::ScratchDirTest;

// The e-mail defaults to one fixed value, so two entries built with the same name and hosts
// compare as unchanged.
Domain entry(std::string name, std::vector<std::string> hosts, std::string email = "a@b.c") {
    return Domain{std::move(name), std::move(email), std::move(hosts)};
}

// Two key pairs, made once (generation is slow).
const AppConfig& base_config() {
    // The function-local static keeps one key pair for the whole run, so a test can compare a
    // reloaded key with this one. Callers get a const reference and must copy it before editing.
    static const AppConfig c = [] {
        auto made = config::defaultConf();
        EXPECT_TRUE(made);
        made->Domains = std::vector<Domain>{entry("a", {"a.example.com"}),
                                            entry("b", {"b.example.com"})};
        return *made;
    }();
    return c;
}
const config::Encrypt& other_pair() {
    // A separate defaultConf() call gives a pair that differs from the one in base_config(), which
    // the key replacement and mismatch cases depend on.
    static const config::Encrypt e = config::defaultConf()->Encrypt;
    return e;
}

TEST(ConfigChanges, NamesWhatChangedAndNoSecret) {
    // Each case edits its own copy of this configuration, so no edit carries over into the next
    // case.
    const AppConfig before = base_config();
    struct Case {
        const char* what;
        std::function<void(AppConfig&)> edit;
        std::string text;
    } cases[] = {
        {"same", [](AppConfig&) {}, "nothing changed"},
        {"added, removed and changed",
         [](AppConfig& c) {
             // Entries are matched by name, not position: a moves from first to second and is
             // reported as changed because it gained a host, not because it moved.
             c.Domains = std::vector<Domain>{entry("c", {"c.example.com"}),
                                             entry("a", {"a.example.com", "x.example.com"})};
         },
         "entries added: c; entries removed: b; entries changed: a"},
        {"profile and e-mail count",
         [](AppConfig& c) {
             (*c.Domains)[0].Profile = "shortlived";
             (*c.Domains)[1].Email = "new@b.c";
         },
         "entries changed: a, b"},
        {"a second entry of a name is not the entry",
         [](AppConfig& c) { c.Domains->push_back(entry("a", {"other.example.com"})); },
         "nothing changed"},
        {"no list at all", [](AppConfig& c) { c.Domains.reset(); }, "entries removed: a, b"},
        {"key, provider, certdir",
         [](AppConfig& c) {
             c.Encrypt = other_pair();
             // The expected text names just the group of settings. As the whole text is compared,
             // a description that printed this value would fail.
             c.Provider.Ali.SecretKey = "new-secret-value";
             c.CertDir = "elsewhere";
         },
         "API key replaced; DNS provider settings changed; certdir changed (takes effect at "
         "the next start)"},
        {"the API's clients mode", [](AppConfig& c) { c.Api.Clients = "required"; },
         "api clients mode changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppConfig after = before;
        c.edit(after);
        EXPECT_EQ(config::describe(config::compare_configs(before, after)), c.text);
    }
}

class Reload : public ScratchDirTest {
  protected:
    // The base class is set up first, then the snapshot, then the reloader that is given it. The
    // callback records what it was told, so tests can see whether and with what it ran.
    void SetUp() override {
        ScratchDirTest::SetUp();
        current.emplace(base_config());
        reload.emplace(config::EnvConf{"config.yml"}, *current,
                       [this](const std::shared_ptr<const AppConfig>& next) {
                           told = next;
                           ++calls;
                       });
    }
    // Returns void because ASSERT_TRUE needs that. The file name must match the one given to
    // EnvConf in SetUp().
    void write_config(const AppConfig& c) {
        auto text = config::to_yaml(c);
        ASSERT_TRUE(text);
        write("config.yml", *text);
    }

    // These are optionals so that SetUp() can build them after the base class is ready. Members
    // are destroyed in reverse order, so the reloader goes before the snapshot holder it works on.
    std::optional<Snapshot<AppConfig>> current;
    std::optional<ConfigReload> reload;
    std::shared_ptr<const AppConfig> told;
    int calls = 0;
};

TEST_F(Reload, AGoodFileReplacesTheConfigurationButKeepsTheStore) {
    AppConfig next = base_config();
    // Three edits at once: the first two must take effect, while the certdir change must be
    // reported but not applied.
    next.Domains->push_back(entry("c", {"c.example.com"}));
    next.Encrypt = other_pair();
    next.CertDir = "moved";
    write_config(next);
    // Taken before the reload, so that the old snapshot can be checked after it has been replaced.
    const auto before = current->load();
    // The capture must exist before Reload() runs, or the log line would be missed.
    log::LogCapture lines;
    auto done = reload->Reload("test");
    ASSERT_TRUE(done) << done.error().message;
    const std::string expected =
        "entries added: c; API key replaced; certdir changed (takes effect at the next start)";
    EXPECT_EQ(*done, expected);
    EXPECT_EQ(lines.text(), "Configuration reloaded (test): " + expected + "\n");
    const auto now = current->load();
    // Compares pointers: the callback must receive the very object that readers now load, not an
    // equal copy.
    EXPECT_EQ(told, now);
    EXPECT_EQ(now->Domains->size(), 3u);
    EXPECT_EQ(now->Encrypt.PriKey, other_pair().PriKey);
    // The file says "moved", yet the running configuration keeps the old directory until the next
    // start.
    EXPECT_EQ(now->CertDir, base_config().CertDir);
    // Whoever held the old snapshot still has it whole.
    EXPECT_EQ(before->Domains->size(), 2u);
    EXPECT_EQ(before->Encrypt.PriKey, base_config().Encrypt.PriKey);
}

TEST_F(Reload, ABadFileChangesNothing) {
    AppConfig mismatched = base_config();
    // Only the public half is swapped. Both keys are usable by themselves, so this reaches the
    // check that they belong together.
    mismatched.Encrypt.PubKey = other_pair().PubKey;
    AppConfig unusable = base_config();
    unusable.Encrypt.PriKey = "bm90IGEga2V5";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string error_start;
    } cases[] = {
        {"missing", [] {}, "open config.yml: "},
        {"a YAML error", [this] { write("config.yml", "domains: [\n"); }, "config.yml: "},
        {"a list where a value belongs",
         [this] { write("config.yml", "certdir: [a]\n"); }, "config.yml: "},
        {"a pair that is not one", [&] { write_config(mismatched); },
         "config.yml: encrypt: the public key does not belong to the private key"},
        {"a key that does not parse", [&] { write_config(unusable); },
         "config.yml: encrypt: the private key is not usable: "},
    };
    // Loaded once for all cases, so a change made by any of them shows up in every later
    // comparison too.
    const auto before = current->load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's file; the "missing" case relies on this, as its make does
        // nothing. On the first round there is no file, and remove() then returns false without
        // throwing.
        std::filesystem::remove("config.yml");
        c.make();
        log::LogCapture lines;
        auto done = reload->Reload("test");
        ASSERT_FALSE(done);
        // Only the start is compared, because several of these messages go on with details of the
        // failure.
        EXPECT_TRUE(done.error().message.starts_with(c.error_start)) << done.error().message;
        EXPECT_EQ(lines.text(), "[ERROR] Reload (test) refused, the configuration stays as it "
                                "was: " + done.error().message + "\n");
        // Pointer equality again: even storing an identical copy would count as a change.
        EXPECT_EQ(current->load(), before);
        EXPECT_EQ(calls, 0);
    }
}

// Readers take snapshots while reloads replace them; each reader's snapshot stays whole.
TEST(ConfigSnapshotConcurrent, ReadersKeepAWholeSnapshotAcrossSwaps) {
    AppConfig first;
    first.Domains = std::vector<Domain>{entry("a", {"a.example.com"})};
    AppConfig second;
    // The two configurations differ in both size and names, so a mixture, such as two entries
    // starting with a, matches neither pattern the readers accept.
    second.Domains = std::vector<Domain>{entry("b", {"b.example.com"}), entry("c", {"c"})};
    Snapshot<AppConfig> current(first);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                // The shared pointer must live as long as d is used: d refers into the snapshot,
                // and a store() in between may drop the holder's own reference to it.
                auto s = current.load();
                const auto& d = *s->Domains;
                if (!(d.size() == 1 && d[0].Name == "a") &&
                    !(d.size() == 2 && d[0].Name == "b" && d[1].Name == "c"))
                    ++torn;
            }
        });
    }
    // Even rounds store second and odd ones first, so the first swap already differs from the
    // initial value.
    for (int i = 0; i < 2000; ++i)
        current.store(std::make_shared<const AppConfig>(i % 2 ? first : second));
    // Must come before the joins, since the readers loop until they see it. The threads use this
    // function's locals by reference, so they have to be joined before it returns.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace certnook::service
