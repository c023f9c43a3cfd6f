/*
 * Turns the words after "init" into a configuration record. A first pass reduces each option to a
 * name and value, gathering hosts in a list and the rest in a map that refuses repeats. Then
 * defaultConf supplies a base record with new keys, and the provider, credentials, store directory
 * and optional entry are laid over it. The first problem found ends the work with an error.
 */
#include "config/init_options.h"

#include <map>

#include "base/strings.h"
#include "config/answer_checks.h"
#include "config/defaults.h"
#include "platform/fs.h"

namespace certnook::config {
namespace {

// The options that take a value; the credentials also as "<option>-file".
const char* const kValueOptions[] = {"--provider",   "--dns-region", "--dns-key-id",
                                     "--dns-secret", "--dns-token",  "--email",
                                     "--name",       "--host",       "--certdir"};
// The region is not listed, so "--dns-region-file" is an unknown option.
const char* const kSecretOptions[] = {"--dns-key-id", "--dns-secret", "--dns-token"};

bool takes_value(const std::string& option) {
    for (const char* o : kValueOptions)
        if (option == o) return true;
    return false;
}

bool has_file_form(const std::string& option) {
    for (const char* o : kSecretOptions)
        if (option == o) return true;
    return false;
}

Result<std::string> read_value_file(const std::string& option, const std::string& path) {
    auto text = platform::read_file(path);
    if (!text) return fail(option + "-file: " + text.error().message);
    if (!text->empty() && text->back() == '\n') text->pop_back();
    // Drops the carriage return as well, so "abc\r\n" gives "abc"; env_or_file would keep it.
    if (!text->empty() && text->back() == '\r') text->pop_back();
    return *text;
}

}  // namespace

std::string InitUsage() {
    return "Usage: certnook init --provider alidns|tencentcloud|cloudflare [credentials]\n"
           "                     [--name NAME --email ADDRESS --host HOST...] [--certdir DIR]\n"
           "\n"
           "Writes config.yml (or CERTNOOK_CONF_FILE) with a fresh API key pair, as the first-run\n"
           "dialogue does, without asking anything. An existing file is never replaced.\n"
           "\n"
           "  --provider P        alidns, tencentcloud or cloudflare\n"
           "  --dns-key-id ID     Alibaba Cloud AccessKey ID / Tencent Cloud SecretId\n"
           "  --dns-secret S      Alibaba Cloud AccessKey secret / Tencent Cloud SecretKey\n"
           "  --dns-token T       Cloudflare API token\n"
           "  --dns-key-id-file, --dns-secret-file, --dns-token-file PATH\n"
           "                      the same, read from a file (keeps secrets off the command line)\n"
           "  --dns-region R      Alibaba Cloud region (default cn-hangzhou)\n"
           "  --name NAME         a certificate entry (its folder in the store)\n"
           "  --email ADDRESS     the entry's ACME account contact\n"
           "  --host HOST         a host name of the entry; repeat it, or separate with commas\n"
           "  --certdir DIR       the certificate store (default cert)\n";
}

Result<AppConfig> ParseInitOptions(const std::vector<std::string>& args) {
    std::map<std::string, std::string> values;
    std::vector<std::string> hosts;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        // Help wins as soon as it is reached, but an error in an earlier word is returned first. A
        // "-h" consumed as an option's value is not seen here.
        if (option == "-h" || option == "--help") {
            AppConfig help;
            help.Use = "help";
            return help;
        }
        std::optional<std::string> value;
        // Splits at the first "=", so a value may contain more of them: "--dns-secret=ab=c" gives
        // "ab=c". "--certdir=" gives an empty value, which is not a missing one.
        if (auto eq = option.find('='); starts_with(option, "--") && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option.resize(eq);
        }
        // "--dns-token-file" loses its last 5 characters and is looked up as "--dns-token". The
        // ends_with test must stay first, as it keeps the subtraction from wrapping on short
        // words.
        const bool file_form =
            ends_with(option, "-file") && has_file_form(option.substr(0, option.size() - 5));
        if (!takes_value(option) && !file_form) return fail("init: unknown option " + args[i]);
        if (!value) {
            if (i + 1 >= args.size()) return fail("init: " + option + " needs a value");
            // Advancing i here keeps the loop from reading the value as the next option.
            value = args[++i];
        }
        if (file_form) {
            // From here on the file form goes by the plain option's name, so giving both
            // "--dns-token" and "--dns-token-file" is refused as a repeat.
            option.resize(option.size() - 5);
            auto read = read_value_file(option, *value);
            if (!read) return fail("init: " + read.error().message);
            value = *read;
        }
        // Hosts skip the repeat check below and add up in the order given: "--host a,b --host c"
        // gives a, b, c.
        if (option == "--host") {
            for (auto& h : split_list(*value, ',')) hosts.push_back(std::move(h));
            continue;
        }
        if (values.count(option)) return fail("init: " + option + " is given twice");
        values[option] = *value;
    }
    // An option not given and one given as empty both read as "", so the checks below treat them
    // alike.
    auto get = [&values](const char* option) {
        auto it = values.find(option);
        return it == values.end() ? std::string() : it->second;
    };

    // Keys are generated only once every word has parsed, so a mistyped option fails before that
    // work. The providers not chosen keep the sample credentials from this record.
    auto defaults = defaultConf();
    if (!defaults) return defaults;
    AppConfig c = std::move(*defaults);
    c.Use = get("--provider");
    if (c.Use.empty())
        return fail("init: --provider is needed (alidns, tencentcloud or cloudflare)");
    const std::string key_id = get("--dns-key-id"), secret = get("--dns-secret"),
                      token = get("--dns-token");
    if (c.Use == "alidns" || c.Use == "tencentcloud") {
        if (key_id.empty() || secret.empty())
            return fail("init: " + c.Use + " needs --dns-key-id and --dns-secret");
        if (!token.empty()) return fail("init: --dns-token is for cloudflare");
        if (c.Use == "alidns") {
            c.Provider.Ali.APIKey = key_id;
            c.Provider.Ali.SecretKey = secret;
            // Without a region, the one set by defaultConf stays.
            if (auto region = get("--dns-region"); !region.empty())
                c.Provider.Ali.RegionID = region;
        } else {
            c.Provider.Tencent = {key_id, secret};
        }
    } else if (c.Use == "cloudflare") {
        if (token.empty()) return fail("init: cloudflare needs --dns-token");
        if (!key_id.empty() || !secret.empty())
            return fail("init: --dns-key-id and --dns-secret are not for cloudflare");
        c.Provider.CloudFlare.Token = token;
    } else {
        return fail("init: unknown provider " + c.Use + " (alidns, tencentcloud or cloudflare)");
    }
    // Tests for presence rather than content, so even an empty region is refused with another
    // provider.
    if (values.count("--dns-region") && c.Use != "alidns")
        return fail("init: --dns-region is for alidns");
    if (auto dir = get("--certdir"); !dir.empty()) c.CertDir = dir;

    // Drops the sample entry. Without --name the list stays empty but present, which is written as
    // [] and not null.
    c.Domains = std::vector<Domain>{};
    const std::string name = get("--name"), email = get("--email");
    if (name.empty()) {
        if (!email.empty() || !hosts.empty())
            return fail("init: --email and --host belong to an entry: give --name too");
        return c;
    }
    // Catches a missing --email too, since an empty string has no "@".
    if (!plausible_email(email))
        return fail("init: --email needs an address such as admin@example.com, not \"" + email +
                    "\"");
    if (hosts.empty()) return fail("init: the entry needs at least one --host");
    c.Domains->push_back(Domain{name, email, hosts});
    return c;
}

}  // namespace certnook::config
