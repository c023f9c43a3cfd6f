/*
 * Builds a Windows command line from separate arguments, holding back each run of backslashes
 * until the character after it shows whether they need doubling.
 */
#include "platform/command_quote.h"

namespace certnook::platform {

std::string quote_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes three: two for itself, one for the quote.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote follows, so the trailing run is doubled as well.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string quote_program(std::string_view path) {
    if (path.empty() || path.find('"') != std::string_view::npos) return {};
    return "\"" + std::string(path) + "\"";
}

std::string join_command_line(const std::vector<std::string>& args) {
    if (args.empty()) return {};
    std::string out = quote_program(args[0]);
    if (out.empty()) return {};
    for (size_t i = 1; i < args.size(); ++i) out += " " + quote_argument(args[i]);
    return out;
}

}  // namespace certnook::platform
