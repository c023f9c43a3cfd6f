#pragma once
// `certnook service install|uninstall|run`: certnook as a Windows service. The pieces of the
// registration that are plain text work, apart for their tests.
#include <optional>
#include <string>
#include <vector>

namespace certnook::cli {

inline constexpr const char* kWindowsServiceName = "certnook";

// The binary path the Service Control Manager starts: the exe in quotes, then
// `-C HOME service run`; empty when the exe's path cannot be quoted.
std::string ServiceCommandLine(const std::string& exe, const std::string& home);

// The folder a registered binary path names after -C, when it has one.
std::optional<std::string> ServiceFolder(const std::vector<std::string>& arguments);

// The entries of `environment` the service is given: certnook's own settings (CERTNOOK_...),
// without CERTNOOK_HOME, which -C replaces.
std::vector<std::string> ServiceSettings(const std::vector<std::string>& environment);

// For `service run` only (a no-op otherwise): puts the settings recorded at install into this
// process's environment, before anything reads them. Windows' manager passes them on its own;
// Wine's does not.
void TakeServiceSettings(const std::vector<std::string>& args);

// The status line of the registered service ("Service certnook is installed: running (folder
// ...)"), and whether it runs in `folder`; nullopt when none is registered or there is no
// service manager. A failed query is a line too.
struct ServiceStatusLine {
    std::string text;
    bool runs_here = false;
};
std::optional<ServiceStatusLine> WindowsServiceStatus(const std::string& folder);

}  // namespace certnook::cli
