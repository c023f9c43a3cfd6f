// certnook-fetch: keeps a machine's copy of one certnook entry (chain, key, description) in
// step with the service, through its encrypted HTTP API.
#include <string>
#include <vector>

#include "fetch/fetch_run.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    return certnook::fetch::RunFetch(certnook::platform::command_arguments(argc, argv));
}
