/*
 * Builds a lock holder's identity from the host name, the process id and 8 random bytes, with a
 * fixed name when the host's cannot be read.
 */
#include "etcd/instance_id.h"

#include <openssl/rand.h>

#include <random>

#include "crypto/encoding.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace certnook::etcd {
namespace {

std::string host_name() {
    char name[256] = {};
#ifdef _WIN32
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return "unknown-host";
#else
    // A truncated name may come back without its terminator; the byte held back here stays zero
    // and ends the string.
    if (gethostname(name, sizeof name - 1) != 0) return "unknown-host";
#endif
    std::string out(name);
    return out.empty() ? "unknown-host" : out;
}

std::string random_part() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Uniqueness is all it needs; the system's source will do.
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    // Two digits a byte: 8 bytes give 16.
    return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

std::string new_instance_id() {
    return host_name() + " pid " + std::to_string(platform::current_pid()) + " instance " +
           random_part();
}

}  // namespace certnook::etcd
