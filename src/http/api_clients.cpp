/*
 * Reads the client settings from the environment, decides whether unsigned requests are served,
 * and holds the fixed texts for that choice. Settings are read in one go and the first unusable
 * value ends the reading with an error. The mode is worked out separately from those settings and
 * a configuration, so a different configuration can give a different mode when the environment
 * names none.
 */
#include "http/api_clients.h"

#include "base/duration.h"
#include "config/env_lookup.h"
#include "json/writer.h"

namespace certnook::http {
namespace {

Result<std::chrono::seconds> env_duration(const char* name, std::chrono::seconds fallback) {
    auto text = config::env_or_file(name);
    // Only an absent value gives the fallback; one that is present but does not parse is an error,
    // so a typing slip is not hidden behind the default.
    if (!text) return fallback;
    auto seconds = parse_duration(*text);
    if (!seconds)
        return fail(std::string("Invalid ") + name + ": " + *text + " (" +
                    seconds.error().message + ")");
    return std::chrono::seconds(*seconds);
}

// Unlike envelope_fail, the status goes out as the HTTP status as well as the body's code.
Answer json_status(int status, const char* msg) {
    json::Writer w;
    w.begin_object().key("code").integer(status).member("msg", msg).end_object();
    Answer a{status, kJsonType, w.take(), {}};
    a.failed = true;
    return a;
}

}  // namespace

Result<ClientSettings> client_settings_from_env() {
    ClientSettings s;
    // When the variable is absent env_mode stays empty, which is what lets clients_mode turn to
    // the configuration file.
    if (auto mode = config::env_or_file("CERTNOOK_API_CLIENTS")) {
        if (*mode == config::kClientsOptional)
            s.env_mode = ClientsMode::kOptional;
        else if (*mode == config::kClientsRequired)
            s.env_mode = ClientsMode::kRequired;
        else
            return fail("Invalid CERTNOOK_API_CLIENTS: " + *mode +
                        " (want optional or required)");
    }
    // The struct's own default is the fallback, so the defaults are written in one place, the
    // header.
    auto skew = env_duration("CERTNOOK_API_SIGNATURE_SKEW", s.skew);
    if (!skew) return std::unexpected(skew.error());
    s.skew = *skew;
    auto stale = env_duration("CERTNOOK_CLIENT_STALE_AFTER", s.stale_after);
    if (!stale) return std::unexpected(stale.error());
    s.stale_after = *stale;
    return s;
}

ClientsMode clients_mode(const ClientSettings& settings, const config::AppConfig& config) {
    if (settings.env_mode) return *settings.env_mode;
    const std::string& file = config.Api.Clients;
    if (file.empty() || file == config::kClientsOptional) return ClientsMode::kOptional;
    return ClientsMode::kRequired;
}

const char* mode_name(ClientsMode mode) {
    return mode == ClientsMode::kRequired ? config::kClientsRequired : config::kClientsOptional;
}

std::string optional_mode_warning() {
    return "[WARNING] API clients are optional: unsigned requests are served every entry, as "
           "before client identities. Once every fetcher signs its requests (certnook client "
           "add, certnook-fetch --client NAME --key-file FILE), set CERTNOOK_API_CLIENTS=required "
           "(or `clients: required` in the `api:` section of the configuration file)";
}

Answer unauthorized_client() {
    return json_status(401, "Unauthorized client.");
}

Answer forbidden_for_client() {
    return json_status(403, "Not allowed for this client.");
}

}  // namespace certnook::http
