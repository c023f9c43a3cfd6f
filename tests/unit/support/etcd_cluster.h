#pragma once
// A real etcd cluster for tests: N members of Debian's etcd on free 127.0.0.1 ports, data in
// a temporary folder, started together, waited for until every member answers, and stopped
// (or killed one by one) by the test. Linux only; elsewhere, and without etcd installed,
// skip_reason() says why the tests skip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "platform/fs.h"
#endif

namespace certnook::testing_support {

class EtcdCluster {
  public:
    // "" when clusters can run here, else why not.
    static std::string skip_reason() {
#ifdef _WIN32
        return "etcd clusters run in the Linux tests";
#else
        if (binary().empty()) return "etcd is not installed (scripts/install-deps test)";
        return "";
#endif
    }

#ifndef _WIN32
    EtcdCluster() = default;
    EtcdCluster(const EtcdCluster&) = delete;
    EtcdCluster& operator=(const EtcdCluster&) = delete;
    ~EtcdCluster() { Stop(); }

    // Starts `members` members with `extra` flags each (e.g. --auth-token-ttl 2); "" once
    // every member answers, else what went wrong. With `tls` (the roots and client
    // certificate to reach them), clients speak https: `extra` then names the member's
    // certificate files.
    // `advertise`, when given, is asked for each member's peer port (member, port it listens
    // on) and returns the port the others are to reach it at (a proxy the test runs).
    std::string Start(int members, const std::vector<std::string>& extra = {},
                      const net::HttpSettings* tls = nullptr,
                      const std::function<int(int, int)>& advertise = {}) {
        if (tls) {
            client_scheme_ = "https";
            http_ = *tls;
        }
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("certnook-etcd-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        std::string initial;
        for (int i = 0; i < members; ++i) {
            Member m;
            m.name = "m" + std::to_string(i);
            m.client_port = free_port();
            m.peer_port = free_port();
            m.advertised_peer_port = advertise ? advertise(i, m.peer_port) : m.peer_port;
            members_.push_back(m);
            initial += (i ? "," : "") + m.name + "=" + url(m.advertised_peer_port);
        }
        for (auto& m : members_) {
            m.args = {binary(),
                      "--name", m.name,
                      "--data-dir", (dir_ / m.name).string(),
                      "--listen-client-urls", client_url(m.client_port),
                      "--advertise-client-urls", client_url(m.client_port),
                      "--listen-peer-urls", url(m.peer_port),
                      "--initial-advertise-peer-urls", url(m.advertised_peer_port),
                      "--initial-cluster", initial,
                      "--initial-cluster-state", "new",
                      "--initial-cluster-token", dir_.filename().string(),
                      "--listen-metrics-urls", url(free_port()),
                      "--logger", "zap",
                      "--heartbeat-interval", "100",
                      "--election-timeout", "1000"};
            m.args.insert(m.args.end(), extra.begin(), extra.end());
            if (!spawn(m)) return "cannot start " + binary();
        }
        for (int i = 0; i < members; ++i) {
            if (!WaitHealthy(i)) return "member " + members_[i].name + " not healthy: " + log(i);
        }
        return "";
    }

    std::string endpoint(int i) const { return client_url(members_[i].client_port); }
    std::vector<std::string> endpoints() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < members_.size(); ++i) out.push_back(endpoint(static_cast<int>(i)));
        return out;
    }
    int size() const { return static_cast<int>(members_.size()); }

    // A 127.0.0.1 port that was free a moment ago.
    static int free_port() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        close(fd);
        return port;
    }

    // A raw POST to a member's gateway; the answer's body ("" when none came).
    std::string Post(int i, const std::string& path, const std::string& body,
                     const std::string& token = "") const {
        auto client = net::HttpClient::Create(quick());
        if (!client) return "";
        net::HttpRequest request{net::Method::kPost, endpoint(i) + path,
                                 {"Content-Type: application/json"}, body};
        if (!token.empty()) request.headers.push_back("Authorization: " + token);
        auto r = (*client)->Send(request);
        return r ? r->body : "";
    }

    // The index of the member that leads, -1 when none answers with one.
    int Leader() const {
        for (int i = 0; i < size(); ++i) {
            if (members_[i].pid <= 0) continue;
            auto status = nlohmann::json::parse(Post(i, "/v3/maintenance/status", "{}"), nullptr,
                                                false);
            if (!status.is_object() || !status.contains("leader")) continue;
            std::string leader = status["leader"].get<std::string>();
            for (int j = 0; j < size(); ++j)
                if (members_[j].pid > 0 && MemberId(j) == leader) return j;
        }
        return -1;
    }

    void Kill(int i) {
        Member& m = members_[i];
        if (m.pid <= 0) return;
        kill(m.pid, SIGKILL);
        waitpid(m.pid, nullptr, 0);
        m.pid = 0;
    }

    // Freezes a member (SIGSTOP) or lets it go on (SIGCONT): a host that is gone without a
    // reset, its kernel still holding the connections open.
    void Freeze(int i, bool frozen) {
        if (members_[i].pid > 0) kill(members_[i].pid, frozen ? SIGSTOP : SIGCONT);
    }

    // Starts a killed member again on its data.
    bool Restart(int i) {
        if (!spawn(members_[i])) return false;
        return WaitHealthy(i);
    }

    void Stop() {
        for (auto& m : members_) {
            if (m.pid > 0) kill(m.pid, SIGCONT);
            if (m.pid > 0) kill(m.pid, SIGTERM);
        }
        for (auto& m : members_) {
            if (m.pid > 0) waitpid(m.pid, nullptr, 0);
            m.pid = 0;
        }
        members_.clear();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            dir_.clear();
        }
    }

    std::string log(int i) const {
        auto text = platform::read_file((dir_ / (members_[i].name + ".out")).string());
        if (!text) return "(no log)";
        return text->size() > 2000 ? text->substr(text->size() - 2000) : *text;
    }

    // The member's id as its peers name it (hex, as in rafthttp's X-Server-From).
    std::string PeerId(int i) const {
        std::string decimal = MemberId(i);
        if (decimal.empty()) return "";
        char hex[32];
        snprintf(hex, sizeof hex, "%llx", std::stoull(decimal));
        return hex;
    }

  private:
    struct Member {
        std::string name;
        int client_port = 0;
        int peer_port = 0;
        int advertised_peer_port = 0;
        std::vector<std::string> args;
        pid_t pid = 0;
    };

    static std::string binary() {
        for (const char* candidate : {"/usr/bin/etcd", "/usr/local/bin/etcd"}) {
            if (access(candidate, X_OK) == 0) return candidate;
        }
        return "";
    }

    static std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }
    std::string client_url(int port) const {
        return client_scheme_ + "://127.0.0.1:" + std::to_string(port);
    }

    net::HttpSettings quick() const {
        net::HttpSettings s = http_;
        s.request_timeout = std::chrono::seconds(3);
        s.connect_timeout = std::chrono::seconds(1);
        return s;
    }

    bool spawn(Member& m) {
        std::vector<char*> argv;
        for (auto& a : m.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string out = (dir_ / (m.name + ".out")).string();
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            // A test binary that dies takes its members with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        m.pid = pid;
        return true;
    }

    std::string MemberId(int i) const {
        auto status = nlohmann::json::parse(Post(i, "/v3/maintenance/status", "{}"), nullptr, false);
        if (!status.is_object()) return "";
        return status["header"].value("member_id", "");
    }

    bool WaitHealthy(int i) const {
        auto client = net::HttpClient::Create(quick());
        if (!client) return false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (members_[i].pid > 0 && waitpid(members_[i].pid, nullptr, WNOHANG) != 0)
                return false;
            auto r = (*client)->Get(endpoint(i) + "/health");
            if (r && r->body.find("\"true\"") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::filesystem::path dir_;
    std::vector<Member> members_;
    std::string client_scheme_ = "http";
    net::HttpSettings http_;
#endif
};

#ifndef _WIN32
// One cluster of `Members` for a whole suite, started before its first test and killed after
// its last (a graceful stop takes seconds and nothing needs one), and a key prefix of its own
// per test, "/<suite>/<test>/". `Base` is the suite's own fixture base, set up first. A suite
// that overrides SetUp calls this one first and returns when it skipped or failed.
template <int Members, class Base = ::testing::Test>
class SharedEtcdCluster : public Base {
  protected:
    static void SetUpTestSuite() {
        if (!EtcdCluster::skip_reason().empty()) return;
        cluster_ = new EtcdCluster;
        start_error_ = cluster_->Start(Members);
    }
    static void TearDownTestSuite() {
        if (cluster_)
            for (int i = 0; i < cluster_->size(); ++i) cluster_->Kill(i);
        delete cluster_;
        cluster_ = nullptr;
    }
    void SetUp() override {
        Base::SetUp();
        if (auto reason = EtcdCluster::skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
        ASSERT_EQ(start_error_, "");
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        prefix_ = std::string("/") + test->test_suite_name() + "/" + test->name() + "/";
    }
    bool stopped() const { return this->IsSkipped() || this->HasFatalFailure(); }

    static inline EtcdCluster* cluster_ = nullptr;
    static inline std::string start_error_;
    std::string prefix_;
};
#endif

}  // namespace certnook::testing_support
