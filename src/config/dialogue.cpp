#include "config/dialogue.h"

#include "base/strings.h"
#include "base/utf8.h"
#include "config/defaults.h"
#include "log/log.h"
#include "platform/io.h"

namespace certnook::config {
namespace {

const std::vector<std::string> kYesNo = {"yes", "no", "Y", "N"};
const std::vector<std::string> kProviders = {"alidns", "tencentcloud", "cloudflare"};
constexpr const char* kYesNoError = "请输入yes(Y)/no(N)";
constexpr const char* kNotUtf8 = "输入不是有效的UTF-8文本, 请重新输入";

// Read errors other than the end of input are retried; a persistent one would loop for ever.
constexpr int kMaxConsecutiveReadErrors = 5;

void print(const std::string& text) {
    platform::write_stdout(text);
}

bool means_no(const std::string& answer) {
    return answer == "no" || answer == "N";
}

std::string ask(const std::string& msg) {
    int errors = 0;
    while (true) {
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
                log::fatal("读取失败; EOF");
            case platform::LineRead::kError:
                print("读取失败; " + error + "\n");
                if (++errors >= kMaxConsecutiveReadErrors) log::fatal("读取失败; " + error);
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
     {"阿里云DNS配置帮助页: \n%s\n", "阿里云令牌获取方式:\n%s\n", "阿里云SDK客户端项目地址:\n%s\n"},
     {"https://help.aliyun.com/document_detail/29739.html",
      "https://ram.console.aliyun.com/manage/ak",
      "https://github.com/aliyun/aliyun-openapi-cpp-sdk"}},
    {"tencentcloud",
     {"腾讯云DNS配置帮助页: \n%s\n", "腾讯云令牌获取方式: \n%s\n",
      "腾讯云SDK客户端项目地址: \n%s\n"},
     {"https://cloud.tencent.com/document/api/1427/56153",
      "https://console.cloud.tencent.com/cam/capi",
      "https://github.com/TencentCloud/tencentcloud-sdk-cpp"}},
    {"cloudflare",
     {"Cloudflare DNS配置帮助页: \n%s\n", "Cloudflare 令牌获取方式: \n%s\n",
      "Cloudflare SDK客户端项目地址: \n%s\n"},
     {"https://developers.cloudflare.com/api/",
      "https://developers.cloudflare.com/zh-cn/fundamentals/api/get-started/create-token/",
      "https://github.com/cloudflare/cloudflare-go"}},
};

void print_help(const std::string& provider) {
    for (const auto& h : kHelp) {
        if (provider != h.provider) continue;
        for (int i = 0; i < 3; ++i) print(format(h.texts[i], h.pages[i]));
    }
}

void ask_credentials(AppConfig& c) {
    if (c.Use == "alidns") {
        c.Provider.Ali.RegionID = scanConf("请输入阿里云Region ID", "请输入阿里云Region ID");
        c.Provider.Ali.APIKey = scanConf("请输入阿里云API Key", "请输入阿里云API Key");
        c.Provider.Ali.SecretKey = scanConf("请输入阿里云Secret Key", "请输入阿里云Secret Key");
    } else if (c.Use == "tencentcloud") {
        c.Provider.Tencent.SecretId = scanConf("请输入腾讯云Secret Id", "请输入腾讯云Secret Id");
        c.Provider.Tencent.SecretKey = scanConf("请输入腾讯云Secret Key", "请输入腾讯云Secret Key");
    } else if (c.Use == "cloudflare") {
        c.Provider.CloudFlare.Token =
            scanConf("请输入CloudFlare DNS API Token", "请输入CloudFlare Token");
    }
}

}  // namespace

std::string scanConf(const std::string& msg, const std::string& errMsg) {
    while (true) {
        std::string answer = ask(msg);
        if (!answer.empty()) return answer;
        print(errMsg + "\n");
    }
}

std::string scanConfDefault(const std::string& msg, const std::string& defaultContent) {
    std::string answer = ask(msg);
    return answer.empty() ? defaultContent : answer;
}

std::string scanConfDefaultCheck(const std::string& msg, const std::string& defaultContent,
                                 const std::vector<std::string>& values,
                                 const std::string& errMsg) {
    while (true) {
        std::string answer = scanConfDefault(msg, defaultContent);
        for (const auto& v : values)
            if (answer == v) return answer;
        log::line(errMsg);
    }
}

AppConfig readNewConf(const std::string& conf_file) {
    auto defaults = defaultConf();
    if (!defaults) log::fatal(defaults.error().message);
    AppConfig c = std::move(*defaults);

    log::line("无配置文件, 生成配置文件");
    c.CertDir = scanConfDefault("请输入证书保存目录; 默认为 cert", "cert");

    std::string gen = scanConfDefaultCheck(
        "是否需要自动生成用于数据传输加密的RSA密钥对? \n请输入yes(Y)/no(N) 默认为 yes", "yes",
        kYesNo, kYesNoError);
    if (means_no(gen)) {
        c.Encrypt.PriKey = scanConf("请输入RSA私钥", "请输入RSA私钥");
        c.Encrypt.PubKey = scanConf("请输入RSA公钥", "请输入RSA公钥");
    }

    const std::string providers = join(kProviders, ",");
    c.Use = scanConfDefaultCheck("请输入DNS提供商; 当前支持的: " + providers, "", kProviders,
                                 "不支持的DNS提供商; 当前支持的: " + providers);
    print_help(c.Use);
    ask_credentials(c);

    std::string add = scanConfDefaultCheck(
        "是否需要添加证书获取配置?\n您可以在此处通过控制台交互添加;也可以在配置文件创建后,"
        "直接修改配置文件.\n请输入yes(Y)/no(N) 默认为 yes",
        "yes", kYesNo, kYesNoError);
    c.Domains = std::vector<Domain>{};
    if (means_no(add)) {
        print(format("您可以通过手动修改%s文件, 调整证书获取配置.", conf_file.c_str()));
        return c;
    }
    const std::string example = kExampleDomain;
    const std::string host_question =
        "请输入主机名;支持泛解析;\n支持多个域名,多个域名用,(英文逗号)分割;\n如: " + example +
        ",*." + example + "\n";
    while (true) {
        Domain d;
        d.Name = scanConf("请输入配置名称", "配置名称不能为空");
        d.Email = scanConf("请输入邮箱", "邮箱不能为空");
        d.Host = split(scanConf(host_question, "主机名不能为空"), ',');
        c.Domains->push_back(std::move(d));
        std::string more =
            scanConfDefaultCheck("是否需要继续添加证书获取配置?\n请输入yes(Y)/no(N) 默认为 yes",
                                 "yes", kYesNo, kYesNoError);
        if (means_no(more)) break;
    }
    print(format("您后续可以通过手动修改%s文件, 调整证书获取配置.", conf_file.c_str()));
    return c;
}

}  // namespace certnook::config
