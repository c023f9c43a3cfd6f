#pragma once

namespace certnook::cli {

// Process entry: start-up (configuration), log files, then one command from the table.
int Main(int argc, char** argv);

}  // namespace certnook::cli
