#include "config/dialogue.h"

#include <initializer_list>
#include <optional>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/answer_checks.h"
#include "config/defaults.h"
#include "log/log.h"
#include "platform/console.h"
#include "platform/io.h"

namespace certnook::config {
namespace {

const std::vector<std::string> kYesNo = {"yes", "no", "Y", "N", "y", "n"};
const std::vector<std::string> kProviders = {"alidns", "tencentcloud", "cloudflare"};
constexpr const char* kYesNoError = "请输入yes(Y)/no(N)";
constexpr bool kSecret = true;
constexpr const char* kNotUtf8 = "输入不是有效的UTF-8文本, 请重新输入";

// Read errors other than the end of input are retried; a persistent one would loop for ever.
constexpr int kMaxConsecutiveReadErrors = 5;

void print(const std::string& text) {
    platform::write_stdout(text);
}

bool means_no(const std::string& answer) {
    return answer == "no" || answer == "N" || answer == "n";
}

Result<std::string> ask(const std::string& msg, bool secret = false) {
    int errors = 0;
    while (true) {
        // Echo goes off before the question shows, so nothing typed after it is seen; it comes
        // back when `hidden` goes, on every way out.
        std::optional<platform::EchoOff> hidden;
        if (secret) hidden.emplace();
        // The question always gets its own line feed: one that ends in a line feed is
        // followed by an empty line.
        log::line(msg + "\n");
        std::string line, error;
        switch (platform::read_stdin_line(line, error)) {
            case platform::LineRead::kLine: {
                size_t b = line.find_first_not_of("\r\n");
                if (b == std::string::npos) return "";
                size_t e = line.find_last_not_of("\r\n");
                std::string answer = line.substr(b, e - b + 1);
                // The file is UTF-8 YAML: other bytes could not be written to read back the same.
                if (is_valid_utf8(answer)) return answer;
                print(std::string(kNotUtf8) + "\n");
                break;
            }
            case platform::LineRead::kEnd:
                // No answer can come any more: asking again would never end.
                return fail("读取失败; EOF");
            case platform::LineRead::kError:
                print("读取失败; " + error + "\n");
                if (++errors >= kMaxConsecutiveReadErrors) return fail("读取失败; " + error);
                break;
        }
    }
}

struct HelpPages {
    const char* provider;
    const char* texts[3];
    const char* pages[3];
};

// Help texts per provider: the DNS API documentation, the console page that issues API keys,
// and the provider's SDK project.
const HelpPages kHelp[] = {
    {"alidns",
     {"阿里云DNS配置帮助页: \n", "阿里云令牌获取方式:\n", "阿里云SDK客户端项目地址:\n"},
     {"https://help.aliyun.com/document_detail/29739.html",
      "https://ram.console.aliyun.com/manage/ak",
      "https://github.com/aliyun/aliyun-openapi-cpp-sdk"}},
    {"tencentcloud",
     {"腾讯云DNS配置帮助页: \n", "腾讯云令牌获取方式: \n", "腾讯云SDK客户端项目地址: \n"},
     {"https://cloud.tencent.com/document/api/1427/56153",
      "https://console.cloud.tencent.com/cam/capi",
      "https://github.com/TencentCloud/tencentcloud-sdk-cpp"}},
    {"cloudflare",
     {"Cloudflare DNS配置帮助页: \n", "Cloudflare 令牌获取方式: \n",
      "Cloudflare SDK客户端项目地址: \n"},
     {"https://developers.cloudflare.com/api/",
      "https://developers.cloudflare.com/zh-cn/fundamentals/api/get-started/create-token/",
      "https://github.com/cloudflare/cloudflare-go"}},
};

void print_help(const std::string& provider) {
    for (const auto& h : kHelp) {
        if (provider != h.provider) continue;
        for (int i = 0; i < 3; ++i) print(std::string(h.texts[i]) + h.pages[i] + "\n");
    }
}

// One credential question: the answer lands in `field`.
struct Question {
    std::string* field;
    const char* msg;
    const char* errMsg;
    bool secret = false;
};

Status ask_all(std::initializer_list<Question> questions) {
    for (const auto& q : questions) {
        auto answer = scanConf(q.msg, q.errMsg, q.secret);
        if (!answer) return std::unexpected(std::move(answer.error()));
        *q.field = std::move(*answer);
    }
    return {};
}

Status ask_credentials(AppConfig& c) {
    if (c.Use == "alidns") {
        auto& ali = c.Provider.Ali;
        return ask_all(
            {{&ali.RegionID, "请输入阿里云Region ID", "请输入阿里云Region ID"},
             {&ali.APIKey, "请输入阿里云API Key", "请输入阿里云API Key"},
             {&ali.SecretKey, "请输入阿里云Secret Key", "请输入阿里云Secret Key", kSecret}});
    }
    if (c.Use == "tencentcloud") {
        auto& tencent = c.Provider.Tencent;
        return ask_all(
            {{&tencent.SecretId, "请输入腾讯云Secret Id", "请输入腾讯云Secret Id"},
             {&tencent.SecretKey, "请输入腾讯云Secret Key", "请输入腾讯云Secret Key", kSecret}});
    }
    if (c.Use == "cloudflare") {
        return ask_all({{&c.Provider.CloudFlare.Token, "请输入CloudFlare DNS API Token",
                         "请输入CloudFlare Token", kSecret}});
    }
    return {};
}

}  // namespace

Result<std::string> scanConf(const std::string& msg, const std::string& errMsg, bool secret) {
    while (true) {
        auto answer = ask(msg, secret);
        if (!answer || !answer->empty()) return answer;
        print(errMsg + "\n");
    }
}

Result<std::string> scanConfDefault(const std::string& msg, const std::string& defaultContent) {
    auto answer = ask(msg);
    if (answer && answer->empty()) return defaultContent;
    return answer;
}

Result<std::string> scanConfDefaultCheck(const std::string& msg, const std::string& defaultContent,
                                         const std::vector<std::string>& values,
                                         const std::string& errMsg) {
    while (true) {
        auto answer = scanConfDefault(msg, defaultContent);
        if (!answer) return answer;
        for (const auto& v : values)
            if (*answer == v) return answer;
        log::line(errMsg);
    }
}

Result<AppConfig> readNewConf(const std::string& conf_file) {
    auto defaults = defaultConf();
    if (!defaults) return defaults;
    AppConfig c = std::move(*defaults);

    log::line("无配置文件, 生成配置文件");
    auto dir = scanConfDefault("请输入证书保存目录; 默认为 cert", "cert");
    if (!dir) return std::unexpected(std::move(dir.error()));
    c.CertDir = std::move(*dir);

    auto gen = scanConfDefaultCheck(
        "是否需要自动生成用于数据传输加密的RSA密钥对? \n请输入yes(Y)/no(N) 默认为 yes", "yes",
        kYesNo, kYesNoError);
    if (!gen) return std::unexpected(std::move(gen.error()));
    // A pasted pair is checked here: a damaged one would only show when the service answers
    // its first API call with "Server key is not usable.".
    while (means_no(*gen)) {
        auto keys = ask_all({{&c.Encrypt.PriKey, "请输入RSA私钥", "请输入RSA私钥", kSecret},
                             {&c.Encrypt.PubKey, "请输入RSA公钥", "请输入RSA公钥"}});
        if (!keys) return std::unexpected(std::move(keys.error()));
        auto usable = check_key_pair(c.Encrypt.PriKey, c.Encrypt.PubKey);
        if (usable) break;
        print("RSA密钥对不可用 (" + usable.error().message + "), 请重新输入\n");
    }

    const std::string providers = join(kProviders, ",");
    auto use = scanConfDefaultCheck("请输入DNS提供商; 当前支持的: " + providers, "", kProviders,
                                    "不支持的DNS提供商; 当前支持的: " + providers);
    if (!use) return std::unexpected(std::move(use.error()));
    c.Use = std::move(*use);
    print_help(c.Use);
    if (auto asked = ask_credentials(c); !asked) return std::unexpected(std::move(asked.error()));

    auto add = scanConfDefaultCheck(
        "是否需要添加证书获取配置?\n您可以在此处通过控制台交互添加;也可以在配置文件创建后,"
        "直接修改配置文件.\n请输入yes(Y)/no(N) 默认为 yes",
        "yes", kYesNo, kYesNoError);
    if (!add) return std::unexpected(std::move(add.error()));
    c.Domains = std::vector<Domain>{};
    if (means_no(*add)) {
        print(strprintf("您可以通过手动修改%s文件, 调整证书获取配置.", conf_file.c_str()));
        return c;
    }
    const std::string example = kExampleDomain;
    const std::string host_question =
        "请输入主机名;支持泛解析;\n支持多个域名,多个域名用,(英文逗号)分割;\n如: " + example +
        ",*." + example + "\n";
    while (true) {
        Domain d;
        std::string hosts;
        auto entry = ask_all({{&d.Name, "请输入配置名称", "配置名称不能为空"},
                              {&d.Email, "请输入邮箱", "邮箱不能为空"}});
        if (!entry) return std::unexpected(std::move(entry.error()));
        // The certificate authority refuses an account contact that is no address, but only
        // after the whole configuration is written and an issuance started.
        while (!plausible_email(d.Email)) {
            print("邮箱格式不正确, 请输入如 admin@" + example + " 的邮箱地址\n");
            auto again = ask_all({{&d.Email, "请输入邮箱", "邮箱不能为空"}});
            if (!again) return std::unexpected(std::move(again.error()));
        }
        if (auto asked = ask_all({{&hosts, host_question.c_str(), "主机名不能为空"}}); !asked)
            return std::unexpected(std::move(asked.error()));
        d.Host = split_list(hosts, ',');
        c.Domains->push_back(std::move(d));
        auto more =
            scanConfDefaultCheck("是否需要继续添加证书获取配置?\n请输入yes(Y)/no(N) 默认为 no",
                                 "no", kYesNo, kYesNoError);
        if (!more) return std::unexpected(std::move(more.error()));
        if (means_no(*more)) break;
    }
    print(strprintf("您后续可以通过手动修改%s文件, 调整证书获取配置.", conf_file.c_str()));
    return c;
}

}  // namespace certnook::config
