// Cost of the cert route's store read, and of the cross-process entry lock within it:
// µs per Store::Read, per bare read of the three files, and per lock taken and dropped.
// Usage: certnook-bench-store-read [DIR] [COUNT]   (DIR default /dev/shm, COUNT 20000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "store/cert_store.h"
#include "store/folder_store.h"
#include "store/entry_commit.h"

using namespace certnook;

namespace {

double micros_per_call(int count, const std::function<bool()>& call) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (!call()) {
            std::fprintf(stderr, "call %d failed\n", i);
            std::exit(1);
        }
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / count;
}

}  // namespace

int main(int argc, char** argv) {
    std::string base = argc > 1 ? argv[1] : "/dev/shm";
    int count = argc > 2 ? std::atoi(argv[2]) : 20000;
    std::string root = base + "/certnook-bench-store-" + std::to_string(::getpid());
    std::string data = CERTNOOK_SOURCE_DIR "/tests/data/x509/";

    store::IssuedCert cert;
    cert.domain = "example.test";
    cert.cert_url = cert.cert_stable_url = "https://acme.test/cert/1";
    cert.chain_pem = *platform::read_file(data + "custom-leaf.pem") +
                     *platform::read_file(data + "custom-int.pem");
    cert.private_key_pem = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    store::FolderStore store(root);
    if (auto st = store.Save("e", cert); !st) {
        std::fprintf(stderr, "%s\n", st.error().message.c_str());
        return 1;
    }
    const std::string dir = store.entry_dir("e");

    double read = micros_per_call(count, [&] { return store.Read("e").has_value(); });
    double bare = micros_per_call(count, [&] {
        for (const char* file : store::kEntryFiles)
            if (!platform::read_file(dir + "/" + file)) return false;
        return true;
    });
    double lock = micros_per_call(count, [&] {
        auto held = platform::FileLock::acquire(store::entry_lock_path(dir),
                                                platform::FileLock::Mode::kShared);
        return held.has_value() && store::commit_marked(dir) == false;
    });
    std::printf("store read (locks, mark check, 3 files): %8.2f us\n", read);
    std::printf("bare read of the 3 files:                %8.2f us\n", bare);
    std::printf("lock file shared + mark check:           %8.2f us\n", lock);
    std::printf("%d calls each in %s\n", count, base.c_str());
    std::filesystem::remove_all(root);
    return 0;
}
