/*
 * Builds the info.json text for a save and reads it back tolerantly for the renewal check. Reading
 * first shortens huge integers, then parses without exceptions, then copies the wanted members
 * into a CertInfo that starts at its zero values. A failure part-way leaves what was already
 * copied, so callers can use the result even when decoding reports false.
 */
#include "store/cert_info.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "json/writer.h"
#include "log/log.h"
#include "platform/fs.h"
#include "x509/description.h"
#include "x509/pem_block.h"

namespace certnook::store {
namespace {

using Json = nlohmann::json;

// nlohmann-json refuses integers beyond 64 bits, but the store writes the RSA modulus and
// serial number as bare decimals of any length. Outside strings, such integer tokens are
// replaced by 0 (none of them is read back); anything else is left for the parser to judge.
std::string neutralise_big_integers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (in_string) {
            out += c;
            // An escape is copied as a pair, so the quote in \" does not end the string and digits
            // after it stay untouched.
            if (c == '\\' && i + 1 < text.size()) {
                out += text[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            // The scan takes the whole number, fraction and exponent included, so that the digits
            // of something like 1.5e3 are not judged as separate integers.
            size_t end = i;
            while (end < text.size() &&
                   (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
                    text[end] == '+' || text[end] == '.' || text[end] == 'e' || text[end] == 'E'))
                ++end;
            std::string_view token = text.substr(i, end - i);
            std::string_view digits = token[0] == '-' ? token.substr(1) : token;
            // Only well-formed integers qualify. A token such as 007 or 1-2 is passed on
            // unchanged, so the parser still rejects it instead of seeing a valid 0.
            bool plain_integer = !digits.empty() &&
                                 digits.find_first_not_of("0123456789") == std::string_view::npos &&
                                 (digits[0] != '0' || digits.size() == 1);
            // The sign is not counted: 19 digits stay as they are, 20 or more become 0.
            out += plain_integer && digits.size() > 19 ? std::string_view("0") : token;
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// Object members are matched as the original decoder did: exact name first, else ignoring case.
const Json* member(const Json& object, std::string_view name) {
    auto exact = object.find(std::string(name));
    if (exact != object.end()) return &*exact;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return &*it;
    }
    return nullptr;
}

// A text member: absent or null leaves the value; another type is a decoding failure.
bool read_text(const Json& object, std::string_view name, std::string& out) {
    const Json* v = member(object, name);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

}  // namespace

std::string info_json(const IssuedCert& cert, std::string_view description) {
    certnook::json::Writer w;
    w.begin_object().key("Cert").begin_object();
    w.member("domain", cert.domain).member("certUrl", cert.cert_url);
    w.member("certStableUrl", cert.cert_stable_url).end_object();
    w.key("Info").raw(description).end_object();
    return w.take();
}

// Members already in `out` are kept when nothing replaces them. A JSON null counts as an empty
// description and succeeds, while empty text does not parse and fails.
bool decode_cert_info(std::string_view content, CertInfo& out) {
    Json doc = Json::parse(neutralise_big_integers(content), nullptr, false);
    if (doc.is_discarded()) return false;
    if (doc.is_null()) return true;
    if (!doc.is_object()) return false;
    bool ok = true;
    if (const Json* cert = member(doc, "Cert"); cert && !cert->is_null()) {
        if (cert->is_object()) {
            // The call stands left of && so that one bad member does not stop the following ones
            // from being read.
            ok = read_text(*cert, "domain", out.Cert.domain) && ok;
            ok = read_text(*cert, "certUrl", out.Cert.certUrl) && ok;
            ok = read_text(*cert, "certStableUrl", out.Cert.certStableUrl) && ok;
        } else {
            ok = false;
        }
    }
    if (const Json* info = member(doc, "Info"); info && !info->is_null()) {
        // From here a bad Info or NotAfter returns at once, before NotBefore is read, so both
        // times keep the values they came in with.
        if (!info->is_object()) return false;
        const Json* not_after = member(*info, "NotAfter");
        if (not_after && !not_after->is_null()) {
            if (!not_after->is_string()) return false;
            auto instant = x509::parse_rfc3339(not_after->get<std::string>());
            if (!instant) return false;
            out.Info.NotAfter = instant->seconds;
        }
        const Json* not_before = member(*info, "NotBefore");
        // A NotBefore of the wrong type or form is skipped without turning the result false.
        if (not_before && not_before->is_string())
            if (auto instant = x509::parse_rfc3339(not_before->get<std::string>()))
                out.Info.NotBefore = instant->seconds;
    }
    return ok;
}

// A nullopt content is decoded as empty text, which fails to parse, so an unreadable file logs
// both lines. The result then holds the zero NotAfter, which counts as expired.
CertInfo ParseCertInfoText(const std::optional<std::string>& content,
                           const config::Domain& domain) {
    if (!content) log::line("Failed to read cert info file, Domain: " + domain.Name);
    CertInfo info;
    if (!decode_cert_info(content ? *content : std::string(), info))
        log::line("Failed to parse cert info file, Domain: " + domain.Name);
    return info;
}

CertInfo ParseCertInfo(const std::string& info_file, const config::Domain& domain) {
    auto text = platform::read_file(info_file);
    return ParseCertInfoText(text ? std::optional<std::string>(std::move(*text)) : std::nullopt,
                             domain);
}

// Only the first PEM block of the chain is described; later blocks are not examined here. The
// description goes into the text as raw JSON, so it has to be a complete JSON value already.
Result<std::string> info_for_save(const IssuedCert& cert) {
    auto block = x509::first_pem_block(cert.chain_pem);
    if (!block) return fail("Failed to decode PEM block");
    auto description = x509::describe_certificate(block->bytes);
    if (!description) return fail("Failed to parse certificate: " + description.error().message);
    return info_json(cert, *description);
}

}  // namespace certnook::store
