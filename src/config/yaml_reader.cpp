#include <yaml-cpp/yaml.h>

#include <set>

#include "base/strings.h"
#include "config/yaml_form.h"

namespace certnook::config {
namespace {

// Shape errors carry the node's position, as the YAML reader's own errors do.
std::string where(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) return "yaml";
    return format("yaml: line %d, column %d", mark.line + 1, mark.column + 1);
}

const char* kind_name(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Sequence:
            return "a list";
        case YAML::NodeType::Map:
            return "a mapping";
        case YAML::NodeType::Scalar:
            return "a single value";
        default:
            return "null";
    }
}

Status shape_error(const YAML::Node& node, std::string_view key, const char* wanted) {
    return fail(format("%s: cannot read %s into \"%.*s\", which needs %s", where(node).c_str(),
                       kind_name(node), static_cast<int>(key.size()), key.data(), wanted));
}

// yaml-cpp keeps both members of a repeated key and finds the first: refuse the document.
Status check_unique_keys(const YAML::Node& node) {
    if (node.IsMap()) {
        std::set<std::string> seen;
        for (const auto& kv : node) {
            if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second)
                return fail(format("%s: mapping key \"%s\" already defined",
                                   where(kv.first).c_str(), kv.first.Scalar().c_str()));
            if (auto st = check_unique_keys(kv.second); !st) return st;
        }
    } else if (node.IsSequence()) {
        for (const auto& item : node)
            if (auto st = check_unique_keys(item); !st) return st;
    }
    return {};
}

Status read_text(const YAML::Node& node, std::string_view key, std::string& out) {
    if (!node.IsDefined() || node.IsNull()) {
        out.clear();
        return {};
    }
    if (!node.IsScalar()) return shape_error(node, key, "a text");
    out = node.Scalar();
    return {};
}

Status read_text_list(const YAML::Node& node, std::string_view key, TextList& out) {
    if (!node.IsDefined() || node.IsNull()) {
        out.reset();
        return {};
    }
    if (!node.IsSequence()) return shape_error(node, key, "a list of texts");
    out.emplace();
    for (const auto& item : node) {
        std::string text;
        if (auto st = read_text(item, key, text); !st) return st;
        out->push_back(std::move(text));
    }
    return {};
}

// Calls `on_member(key, value)` for every member of a mapping; null leaves the record empty.
template <class F>
Status read_map(const YAML::Node& node, std::string_view key, F&& on_member) {
    if (!node.IsDefined() || node.IsNull()) return {};
    if (!node.IsMap()) return shape_error(node, key, "a mapping");
    for (const auto& kv : node) {
        if (!kv.first.IsScalar()) continue;
        if (auto st = on_member(kv.first.Scalar(), kv.second); !st) return st;
    }
    return {};
}

Status read_domain(const YAML::Node& node, Domain& d) {
    return read_map(node, "domains", [&](const std::string& k, const YAML::Node& v) -> Status {
        if (k == "name") return read_text(v, k, d.Name);
        if (k == "email") return read_text(v, k, d.Email);
        if (k == "host") return read_text_list(v, k, d.Host);
        return {};
    });
}

Status read_domains(const YAML::Node& node, std::optional<std::vector<Domain>>& out) {
    if (!node.IsDefined() || node.IsNull()) return {};
    if (!node.IsSequence()) return shape_error(node, "domains", "a list of entries");
    out.emplace();
    for (const auto& item : node) {
        Domain d;
        if (auto st = read_domain(item, d); !st) return st;
        out->push_back(std::move(d));
    }
    return {};
}

Status read_provider(const YAML::Node& node, AppProvider& p) {
    return read_map(node, "provider", [&](const std::string& k, const YAML::Node& v) -> Status {
        if (k == "ali")
            return read_map(v, k, [&](const std::string& k2, const YAML::Node& v2) -> Status {
                if (k2 == "regionid") return read_text(v2, k2, p.Ali.RegionID);
                if (k2 == "apikey") return read_text(v2, k2, p.Ali.APIKey);
                if (k2 == "secretkey") return read_text(v2, k2, p.Ali.SecretKey);
                return {};
            });
        if (k == "tencent")
            return read_map(v, k, [&](const std::string& k2, const YAML::Node& v2) -> Status {
                if (k2 == "secretid") return read_text(v2, k2, p.Tencent.SecretId);
                if (k2 == "secretkey") return read_text(v2, k2, p.Tencent.SecretKey);
                return {};
            });
        if (k == "cloudflare")
            return read_map(v, k, [&](const std::string& k2, const YAML::Node& v2) -> Status {
                if (k2 == "token") return read_text(v2, k2, p.CloudFlare.Token);
                return {};
            });
        return {};
    });
}

}  // namespace

Result<AppConfig> parse_config_yaml(std::string_view text) {
    YAML::Node root;
    try {
        std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
        if (docs.empty() || docs[0].IsNull()) return fail("the configuration document is empty");
        if (docs.size() > 1)
            return fail("yaml: the configuration file holds more than one document");
        root = docs[0];
    } catch (const YAML::Exception& e) {
        return fail(e.what());
    }
    if (auto st = check_unique_keys(root); !st) return std::unexpected(st.error());

    AppConfig config;
    Status st =
        read_map(root, "configuration", [&](const std::string& k, const YAML::Node& v) -> Status {
            if (k == "use") return read_text(v, k, config.Use);
            if (k == "certdir") return read_text(v, k, config.CertDir);
            if (k == "provider") return read_provider(v, config.Provider);
            if (k == "domains") return read_domains(v, config.Domains);
            if (k == "encrypt")
                return read_map(v, k, [&](const std::string& k2, const YAML::Node& v2) -> Status {
                    if (k2 == "prikey") return read_text(v2, k2, config.Encrypt.PriKey);
                    if (k2 == "pubkey") return read_text(v2, k2, config.Encrypt.PubKey);
                    return {};
                });
            return {};
        });
    if (!st) return std::unexpected(st.error());
    return config;
}

}  // namespace certnook::config
