#include "cli/start.h"

int main(int argc, char** argv) {
    return certnook::cli::Main(argc, argv);
}
