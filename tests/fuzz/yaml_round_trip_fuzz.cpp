// libFuzzer target: write -> read gives the same record. The input is read as a configuration
// when it is one; otherwise its NUL-separated pieces become the texts of a record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "config/yaml_form.h"

namespace {

using certnook::config::AppConfig;

std::string flat(const AppConfig& c) {
    std::string out = c.Use + '\1' + c.CertDir + '\1' + c.Provider.Ali.RegionID + '\1' +
                      c.Provider.Ali.APIKey + '\1' + c.Provider.Ali.SecretKey + '\1' +
                      c.Provider.Tencent.SecretId + '\1' + c.Provider.Tencent.SecretKey + '\1' +
                      c.Provider.CloudFlare.Token + '\1' + c.Encrypt.PriKey + '\1' +
                      c.Encrypt.PubKey + '\1';
    if (!c.Domains) return out + "no domains";
    for (const auto& d : *c.Domains) {
        out += "\2" + d.Name + '\1' + d.Email + '\1';
        if (!d.Host)
            out += "no hosts";
        else
            for (const auto& h : *d.Host) out += "\3" + h;
    }
    return out;
}

void check(const AppConfig& c) {
    auto text = certnook::config::to_yaml(c);
    if (!text) return;  // only texts that are not UTF-8 are refused
    auto back = certnook::config::parse_config_yaml(*text);
    if (!back || flat(*back) != flat(c)) {
        std::fprintf(stderr, "round trip differs:\n%s\n%s\n", text->c_str(),
                     back ? "" : back.error().message.c_str());
        std::abort();
    }
}

AppConfig from_pieces(std::string_view in) {
    std::string pieces[12];
    size_t i = 0;
    for (char ch : in) {
        if (ch == '\0' && i + 1 < std::size(pieces))
            ++i;
        else
            pieces[i] += ch;
    }
    AppConfig c;
    c.Use = pieces[0];
    c.CertDir = pieces[1];
    c.Provider.Ali.SecretKey = pieces[2];
    c.Provider.CloudFlare.Token = pieces[3];
    c.Encrypt.PubKey = pieces[4];
    c.Domains.emplace();
    c.Domains->push_back({pieces[5], pieces[6], std::vector<std::string>{pieces[7], pieces[8]}});
    c.Domains->push_back({pieces[9], pieces[10], std::nullopt});
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto read = certnook::config::parse_config_yaml(in)) check(*read);
    check(from_pieces(in));
    // The whole input as one text, NUL bytes and all.
    AppConfig whole;
    whole.Use = std::string(in);
    check(whole);
    return 0;
}
