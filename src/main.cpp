#include <string>
#include <vector>

#include "cli/start.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    // UTF-8 arguments on every system (Windows hands main() its ANSI code page).
    std::vector<std::string> args = certnook::platform::program_arguments(argc, argv);
    std::vector<char*> utf8_argv;
    for (auto& a : args) utf8_argv.push_back(a.data());
    utf8_argv.push_back(nullptr);
    return certnook::cli::Main(static_cast<int>(args.size()), utf8_argv.data());
}
