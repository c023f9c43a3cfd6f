#include <gtest/gtest.h>

#include "cli/windows_service.h"

namespace certnook::cli {
namespace {

using Args = std::vector<std::string>;

TEST(WindowsService, BinaryPathRunsTheExeInItsFolder) {
    struct Case {
        const char* exe;
        const char* home;
        const char* command_line;
    } cases[] = {
        {"C:\\certnook\\certnook.exe", "C:\\certnook",
         "\"C:\\certnook\\certnook.exe\" -C C:\\certnook service run"},
        {"C:\\Program Files\\certnook\\certnook.exe", "D:\\TLS store",
         "\"C:\\Program Files\\certnook\\certnook.exe\" -C \"D:\\TLS store\" service run"},
        // A closing backslash before the closing quote would escape it.
        {"C:\\Program Files\\certnook.exe", "D:\\my certs\\",
         "\"C:\\Program Files\\certnook.exe\" -C \"D:\\my certs\\\\\" service run"},
        {"E:\\a\"b\\certnook.exe", "E:\\", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceCommandLine(c.exe, c.home), c.command_line);
}

TEST(WindowsService, FolderIsTheArgumentAfterDashC) {
    EXPECT_EQ(ServiceFolder({"C:\\c.exe", "-C", "D:\\TLS store", "service", "run"}),
              "D:\\TLS store");
    EXPECT_EQ(ServiceFolder({"C:\\c.exe", "service", "run"}), std::nullopt);
    EXPECT_EQ(ServiceFolder({"C:\\c.exe", "-C"}), std::nullopt);
}

TEST(WindowsService, TakesCertnooksOwnSettingsButNotTheHome) {
    const Args environment = {
        "PATH=C:\\Windows",    "CERTNOOK_HTTP_PORT=10443",       "CERTNOOK_HOME=C:\\elsewhere",
        "CERTNOOK_HOMEPAGE=x", "CERTNOOK_API_ALLOW=10.0.0.0/24", "CERTNOOK_BARE",
        "XCERTNOOK_A=1"};
    EXPECT_EQ(ServiceSettings(environment), (Args{"CERTNOOK_HTTP_PORT=10443", "CERTNOOK_HOMEPAGE=x",
                                                  "CERTNOOK_API_ALLOW=10.0.0.0/24"}));
}

}  // namespace
}  // namespace certnook::cli
