// Windows command-line quoting: the text is checked on every system, and under Wine each
// case also goes through CommandLineToArgvW, the splitter the Service Control Manager's
// services and our spawned copies use.
#include <gtest/gtest.h>

#include "platform/command_quote.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "platform/win_api.h"
#endif

namespace certnook::platform {
namespace {

struct QuoteCase {
    const char* arg;
    const char* quoted;
};

// Backslashes count only before a quote: doubled there (the closing quote included), left
// alone everywhere else.
const QuoteCase kQuoteCases[] = {
    {"service", "service"},
    {"C:\\certs", "C:\\certs"},
    {"", "\"\""},
    {"C:\\Program Files\\certnook", "\"C:\\Program Files\\certnook\""},
    {"D:\\", "D:\\"},
    {"D:\\my certs\\", "\"D:\\my certs\\\\\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"a\\\"b", "\"a\\\\\\\"b\""},
    {"tab\there", "\"tab\there\""},
    {"证书 目录", "\"证书 目录\""},
};

#ifdef _WIN32
std::vector<std::string> split(const std::string& line) {
    int count = 0;
    LPWSTR* parts = CommandLineToArgvW(win::widen(line).c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; parts && i < count; ++i) out.push_back(win::narrow(parts[i]));
    if (parts) LocalFree(parts);
    return out;
}
#endif

TEST(CommandQuote, ArgumentsComeBackAsTheyWere) {
    for (const auto& c : kQuoteCases) {
        EXPECT_EQ(quote_argument(c.arg), c.quoted) << c.arg;
#ifdef _WIN32
        const auto parts = split("\"C:\\x.exe\" " + quote_argument(c.arg) + " end");
        EXPECT_EQ(parts, (std::vector<std::string>{"C:\\x.exe", c.arg, "end"})) << c.arg;
#endif
    }
}

TEST(CommandQuote, ProgramIsAlwaysQuotedAndCannotHoldAQuote) {
    EXPECT_EQ(quote_program("C:\\certnook\\certnook.exe"), "\"C:\\certnook\\certnook.exe\"");
    EXPECT_EQ(quote_program("C:\\Program Files\\certnook.exe"),
              "\"C:\\Program Files\\certnook.exe\"");
    EXPECT_EQ(quote_program("C:\\a\"b.exe"), "");
    EXPECT_EQ(quote_program(""), "");
    EXPECT_EQ(join_command_line({"C:\\a\"b.exe", "run"}), "");
    EXPECT_EQ(join_command_line({"C:\\My Tools\\c.exe", "-C", "D:\\my certs\\", "run"}),
              "\"C:\\My Tools\\c.exe\" -C \"D:\\my certs\\\\\" run");
}

}  // namespace
}  // namespace certnook::platform
