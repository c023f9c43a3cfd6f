// certnook-describe FILE.pem: prints the description that the certificate store records for
// the first certificate of a PEM file, so operators can see what a client will receive.
#include <string>

#include "platform/fs.h"
#include "platform/io.h"
#include "platform/process.h"
#include "x509/description.h"

namespace {

int fail_with(const std::string& message) {
    std::string line = "certnook-describe: " + message + "\n";
    certnook::platform::write_all(2, line);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = certnook::platform::command_arguments(argc, argv);
    if (args.size() != 1) return fail_with("usage: certnook-describe FILE.pem");
    auto text = certnook::platform::read_file(args[0]);
    if (!text) return fail_with(text.error().message);
    auto block = certnook::x509::first_pem_block(*text);
    if (!block) return fail_with("Failed to decode PEM block");
    auto info = certnook::x509::describe_certificate(block->bytes);
    if (!info) return fail_with("Failed to parse certificate: " + info.error().message);
    return certnook::platform::write_all(1, *info) ? 0 : 1;
}
