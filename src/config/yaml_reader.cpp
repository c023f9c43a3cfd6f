/*
 * Turns the text of a configuration file into an AppConfig. parse_config_yaml has the YamlNode
 * tree built first, then walks it from the root: read_map hands each scalar-keyed member to a
 * lambda, which picks the field by exact key and passes the value to read_text, read_text_list or
 * a reader for a nested section. Each reader returns a Status, and the first failure stops the
 * walk, so a caller gets either a complete record or an error.
 */
#include "base/strings.h"
#include "config/yaml_form.h"
#include "config/yaml_tree.h"

namespace certnook::config {
namespace {

using Kind = YamlNode::Kind;

const char* kind_name(const YamlNode& node) {
    switch (node.kind) {
        case Kind::kSequence:
            return "a list";
        case Kind::kMapping:
            return "a mapping";
        case Kind::kScalar:
            return "a single value";
        default:
            return "null";
    }
}

// Shape errors carry the node's position, as the syntax errors do.
Status shape_error(const YamlNode& node, std::string_view key, const char* wanted) {
    // `key` is a view that need not end in a null byte, so its length goes along with its pointer
    // for the "%.*s" conversion.
    return fail(strprintf(
        "yaml: line %zu, column %zu: cannot read %s into \"%.*s\", which needs %s", node.line,
        node.column, kind_name(node), static_cast<int>(key.size()), key.data(), wanted));
}

bool is_null(const YamlNode& node) {
    return node.kind == Kind::kNull;
}

Status read_text(const YamlNode& node, std::string_view key, std::string& out) {
    // Null counts as an empty text, so "use:" and "use: ~" both give "". A number or truth value
    // is a scalar like any other here: 8080 is stored as "8080".
    if (is_null(node)) {
        out.clear();
        return {};
    }
    if (node.kind != Kind::kScalar) return shape_error(node, key, "a text");
    out = node.text;
    return {};
}

Status read_text_list(const YamlNode& node, std::string_view key, TextList& out) {
    // Null makes the list absent, while [] passes through the emplace below and gives a present,
    // empty list. The writer and the JSON form keep the same distinction.
    if (is_null(node)) {
        out.reset();
        return {};
    }
    if (node.kind != Kind::kSequence) return shape_error(node, key, "a list of texts");
    out.emplace();
    for (const YamlNode* item : node.items) {
        // A fresh string for each item. A null item goes through read_text and is kept as an empty
        // text instead of being dropped.
        std::string text;
        if (auto st = read_text(*item, key, text); !st) return st;
        out->push_back(std::move(text));
    }
    return {};
}

// Calls `on_member(key, value)` for every member of a mapping; null leaves the record empty.
template <class F>
Status read_map(const YamlNode& node, std::string_view key, F&& on_member) {
    // Returning before the shape check lets a section be left blank, as in "provider:", without an
    // error; its fields keep the values they had.
    if (is_null(node)) return {};
    if (node.kind != Kind::kMapping) return shape_error(node, key, "a mapping");
    for (const auto& [k, v] : node.members) {
        // Keys that are null, lists or mappings cannot name a field, so they are passed over like
        // unknown names. Only scalar keys have a text to compare.
        if (k->kind != Kind::kScalar) continue;
        if (auto st = on_member(k->text, *v); !st) return st;
    }
    return {};
}

Status read_domain(const YamlNode& node, Domain& d) {
    // The fixed name "domains" appears only in shape errors, since a list entry has no key of its
    // own. Inside the lambda, `k` is the member's key and serves as the name in errors about its
    // value.
    return read_map(node, "domains", [&](const std::string& k, const YamlNode& v) -> Status {
        if (k == "name") return read_text(v, k, d.Name);
        if (k == "email") return read_text(v, k, d.Email);
        if (k == "host") return read_text_list(v, k, d.Host);
        if (k == "profile") return read_text(v, k, d.Profile);
        return {};
    });
}

Status read_domains(const YamlNode& node, std::optional<std::vector<Domain>>& out) {
    // `out` is untouched here, so a blank "domains:" leaves the list absent, as if the key were
    // not there.
    if (is_null(node)) return {};
    if (node.kind != Kind::kSequence) return shape_error(node, "domains", "a list of entries");
    out.emplace();
    for (const YamlNode* item : node.items) {
        // Built afresh for each item, so no field carries over from the entry before. A null item
        // passes read_map without a call and is appended as a default Domain.
        Domain d;
        if (auto st = read_domain(*item, d); !st) return st;
        out->push_back(std::move(d));
    }
    return {};
}

Status read_provider(const YamlNode& node, AppProvider& p) {
    // Two levels of the same pattern: the outer lambda picks the provider section and the inner
    // ones its fields. Unknown names on either level return success, so extra keys do not stop a
    // start.
    return read_map(node, "provider", [&](const std::string& k, const YamlNode& v) -> Status {
        if (k == "ali")
            return read_map(v, k, [&](const std::string& k2, const YamlNode& v2) -> Status {
                if (k2 == "regionid") return read_text(v2, k2, p.Ali.RegionID);
                if (k2 == "apikey") return read_text(v2, k2, p.Ali.APIKey);
                if (k2 == "secretkey") return read_text(v2, k2, p.Ali.SecretKey);
                return {};
            });
        if (k == "tencent")
            return read_map(v, k, [&](const std::string& k2, const YamlNode& v2) -> Status {
                if (k2 == "secretid") return read_text(v2, k2, p.Tencent.SecretId);
                if (k2 == "secretkey") return read_text(v2, k2, p.Tencent.SecretKey);
                return {};
            });
        if (k == "cloudflare")
            return read_map(v, k, [&](const std::string& k2, const YamlNode& v2) -> Status {
                if (k2 == "token") return read_text(v2, k2, p.CloudFlare.Token);
                return {};
            });
        return {};
    });
}

Status read_api(const YamlNode& node, ApiSection& api) {
    return read_map(node, "api", [&](const std::string& k, const YamlNode& v) -> Status {
        if (k != "clients") return {};
        // An absent, null or empty value passes the check below and leaves Clients empty; other
        // texts must equal one of the two constants exactly, including case.
        if (auto st = read_text(v, k, api.Clients); !st) return st;
        // Read here, so that a typo stops the start and a reload instead of leaving the API
        // open to unsigned requests.
        if (!api.Clients.empty() && api.Clients != kClientsOptional &&
            api.Clients != kClientsRequired)
            return fail(strprintf("yaml: line %zu, column %zu: api: clients must be \"%s\" or "
                                  "\"%s\", not \"%s\"",
                                  v.line, v.column, kClientsOptional, kClientsRequired,
                                  api.Clients.c_str()));
        return {};
    });
}

}  // namespace

Result<AppConfig> parse_config_yaml(std::string_view text) {
    auto doc = parse_yaml_document(text);
    if (!doc) return std::unexpected(doc.error());
    // Covers both a stream without a document, where root is null, and a document whose single
    // value is null. An empty mapping {} is not refused: it yields a record with the defaults.
    if (!doc->root || is_null(*doc->root)) return fail("the configuration document is empty");
    const YamlNode& root = *doc->root;

    // Starts from the default record, so fields whose keys do not appear keep their defaults.
    AppConfig config;
    Status st =
        read_map(root, "configuration", [&](const std::string& k, const YamlNode& v) -> Status {
            if (k == "use") return read_text(v, k, config.Use);
            if (k == "certdir") return read_text(v, k, config.CertDir);
            if (k == "provider") return read_provider(v, config.Provider);
            if (k == "domains") return read_domains(v, config.Domains);
            if (k == "api") return read_api(v, config.Api);
            if (k == "encrypt")
                return read_map(v, k, [&](const std::string& k2, const YamlNode& v2) -> Status {
                    if (k2 == "prikey") return read_text(v2, k2, config.Encrypt.PriKey);
                    if (k2 == "pubkey") return read_text(v2, k2, config.Encrypt.PubKey);
                    return {};
                });
            return {};
        });
    // The partly filled record is dropped here, so a caller never sees half a configuration.
    if (!st) return std::unexpected(st.error());
    return config;
}

}  // namespace certnook::config
