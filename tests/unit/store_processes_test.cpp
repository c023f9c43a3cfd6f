// The store seen from several processes: a save in one never shows a reader in another a chain
// and a key from two issuances, and a saver killed at any point leaves a whole entry behind.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "crypto/ossl.h"
#include "store/cert_store.h"
#include "store/folder_store.h"
#include "store_fixture.h"

namespace certnook::store {
namespace {

using testing::CertRecipe;
using testing::KeyType;

// Two issuances, each with its own key, so that a mixed pair is visible as a key mismatch.
IssuedCert issuance(const std::string& cn) {
    crypto::PkeyPtr key = testing::make_key(KeyType::kEcP256);
    CertRecipe recipe;
    recipe.common_name = cn;
    IssuedCert cert;
    cert.domain = cn;
    cert.cert_url = "https://acme.test/cert/" + cn;
    cert.cert_stable_url = cert.cert_url;
    cert.chain_pem = testing::der_to_pem(testing::make_cert_der(recipe, key.get()));
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    cert.private_key_pem.assign(data, static_cast<size_t>(len));
    return cert;
}

// The leaf's public key belongs to the private key, and info.json describes that leaf.
bool whole(const EntryFiles& files) {
    crypto::BioPtr chain(BIO_new_mem_buf(files.fullchain.data(), int(files.fullchain.size())));
    crypto::X509Ptr leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
    crypto::BioPtr key_bio(BIO_new_mem_buf(files.privkey.data(), int(files.privkey.size())));
    crypto::PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!leaf || !key || X509_check_private_key(leaf.get(), key.get()) != 1) return false;
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf.get()), NID_commonName, cn, sizeof cn);
    return files.info.find("\"domain\":\"" + std::string(cn) + "\"") != std::string::npos;
}

std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.find(".tmp") != std::string::npos) out.push_back(name);
    }
    return out;
}

class StoreProcesses : public testing::ScratchDir {
  protected:
    // Memory, so that 500 saves with their flushes stay quick.
    std::filesystem::path base_dir() const override {
        std::error_code ec;
        if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
        return ScratchDir::base_dir();
    }

    // A child process that saves `saves` times (-1: until killed) through its own CertStore
    // object; `started`, when given, gets one byte after its first save.
    pid_t spawn_saver(int saves, int started = -1) {
        pid_t pid = ::fork();
        if (pid == 0) {
            FolderStore store(path("certs"));
            for (int i = 0; saves < 0 || i < saves; ++i) {
                if (!store.Save("e", generations_[i % 2])) ::_exit(1);
                if (i == 0 && started >= 0) (void)!::write(started, "s", 1);
            }
            ::_exit(0);
        }
        return pid;
    }

    const IssuedCert generations_[2] = {issuance("one.example.test"),
                                        issuance("two.example.test")};
};

TEST_F(StoreProcesses, ReaderInAnotherProcessNeverSeesTwoIssuancesMixed) {
    FolderStore store(path("certs"));
    ASSERT_TRUE(store.Save("e", generations_[0]));
    pid_t saver = spawn_saver(500);
    ASSERT_GT(saver, 0);
    int reads = 0, mixed = 0, failed = 0, status = 0;
    while (::waitpid(saver, &status, WNOHANG) == 0) {
        auto files = store.Read("e");
        ++reads;
        if (!files)
            ++failed;
        else if (!whole(*files))
            ++mixed;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the saver failed";
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(leftovers(path("certs/e")).empty());
}

TEST_F(StoreProcesses, SaverKilledAnywhereLeavesAWholeEntry) {
    FolderStore store(path("certs"));
    ASSERT_TRUE(store.Save("e", generations_[0]));
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 2000);
    int marked = 0, dirty = 0;
    for (int round = 0; round < 200; ++round) {
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        pid_t saver = spawn_saver(-1, started[1]);
        ASSERT_GT(saver, 0);
        char byte;
        ASSERT_EQ(::read(started[0], &byte, 1), 1);
        ::close(started[0]);
        ::close(started[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(saver, SIGKILL);
        int status = 0;
        ::waitpid(saver, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself in round " << round;

        auto files = store.Read("e");
        ASSERT_TRUE(files) << fault_text(files.error()) << " in round " << round;
        ASSERT_TRUE(whole(*files)) << "mixed entry in round " << round;
        if (!leftovers(path("certs/e")).empty()) ++dirty;
        if (std::filesystem::exists(path("certs/e/.certnook.commit"))) ++marked;
    }
    // Whatever the last kill left behind goes with the next save.
    ASSERT_TRUE(store.Save("e", generations_[1]));
    EXPECT_TRUE(leftovers(path("certs/e")).empty());
    auto files = store.Read("e");
    ASSERT_TRUE(files);
    EXPECT_TRUE(whole(*files));
    EXPECT_EQ(files->privkey, generations_[1].private_key_pem);
    std::printf("[          ] of 200 kills, %d left temporary files, %d a marked commit\n", dirty,
                marked);
}

}  // namespace
}  // namespace certnook::store

#else

namespace {

TEST(StoreProcessesOnWindows, ReaderInAnotherProcessNeverSeesTwoIssuancesMixed) {
    GTEST_SKIP() << "fork(): the reader and saver run in forked copies of the test, POSIX only";
}

TEST(StoreProcessesOnWindows, SaverKilledAnywhereLeavesAWholeEntry) {
    GTEST_SKIP() << "fork() and SIGKILL: the saver is killed at random points, POSIX only";
}

}  // namespace

#endif  // _WIN32
