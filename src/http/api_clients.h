#pragma once
// Client identities on the certificate API: whether unsigned requests are served
// (CERTNOOK_API_CLIENTS, or `api: clients:` in the configuration file), the signature's time
// window, and what the server is given to verify, scope and record signed requests.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "clients/client_set.h"
#include "clients/inventory.h"
#include "clients/nonce_cache.h"
#include "config/app_config.h"
#include "http/answers.h"

namespace certnook::http {

enum class ClientsMode {
    kOptional,  // unsigned requests are served as before, with every entry
    kRequired,  // unsigned requests get 401
};

struct ClientSettings {
    // CERTNOOK_API_CLIENTS; nullopt: the configuration file's `api: clients:` decides.
    std::optional<ClientsMode> env_mode;
    std::chrono::seconds skew{300};           // CERTNOOK_API_SIGNATURE_SKEW
    std::chrono::seconds stale_after{86400};  // CERTNOOK_CLIENT_STALE_AFTER
};

// The settings above from the environment (each also as NAME_FILE); a set but unusable value
// is an error ("Invalid NAME: VALUE (...)").
Result<ClientSettings> client_settings_from_env();

// The mode in force with this configuration: the environment's, else the file's, else
// optional. A file value other than the two words (the reader refuses those) counts as
// required, so no slip opens the API.
ClientsMode clients_mode(const ClientSettings& settings, const config::AppConfig& config);
const char* mode_name(ClientsMode mode);

// The start line in optional mode, naming what unsigned requests get and how to stop it.
std::string optional_mode_warning();

// What the API server verifies signed requests against.
struct ApiClients {
    ClientSettings settings;
    // The clients in force now (ClientDirectory::current); null: no client is known.
    std::function<std::shared_ptr<const clients::ClientSet>()> current;
    // Told of each verified request and each certificate served to a client; may be null.
    clients::InventoryRecorder* inventory = nullptr;
    std::function<std::chrono::sys_seconds()> now = [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    };
};

// The fixed refusals of signed requests: HTTP 401 and 403 with their JSON bodies.
Answer unauthorized_client();
Answer forbidden_for_client();

}  // namespace certnook::http
