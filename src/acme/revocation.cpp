/*
 * Revokes a stored certificate at the CA and records that it was done. RevokeStored first checks
 * everything held locally: the reason, the certificate and its serial, and the kept account. Only
 * then does it build an HTTP client and an ACME client, switch to the kept account and send the
 * request. The record is written after the CA has accepted, so a refused revocation leaves none.
 * Refusals pass through explained, which puts a sentence naming the entry before the CA's message.
 */
#include "acme/revocation.h"

#include <array>
#include <chrono>

#include "acme/account_file.h"
#include "acme/client.h"
#include "acme/problem_types.h"
#include "base/strings.h"
#include "log/log.h"
#include "net/trust_roots.h"
#include "store/revoked_record.h"
#include "x509/cert_time.h"
#include "x509/fields.h"
#include "x509/pem_block.h"
#include "x509/serial_number.h"

namespace certnook::acme {
namespace {

// A reason as the user types it and the number sent to the CA for it.
struct Reason {
    const char* name;
    int code;
};
// RFC 5280 section 5.3.1; 7 is not used.
constexpr std::array<Reason, 10> kReasons{{
    {"unspecified", 0},
    {"keyCompromise", 1},
    {"cACompromise", 2},
    {"affiliationChanged", 3},
    {"superseded", 4},
    {"cessationOfOperation", 5},
    {"certificateHold", 6},
    {"removeFromCRL", 8},
    {"privilegeWithdrawn", 9},
    {"aACompromise", 10},
}};

// The CA's refusal said in words; the problem type stays on the error.
Error explained(Error e, const std::string& name, const std::string& serial,
                const std::string& reason, const std::string& account) {
    // A name from kReasons can still be refused, as a CA may accept only some of the codes; that
    // is the kBadRevocationReason case.
    std::string what;
    if (e.kind == kAlreadyRevoked)
        what = "the CA says the certificate of " + name + " (serial " + serial +
               ") is already revoked";
    else if (e.kind == kUnauthorized)
        what = "the CA refuses: account " + account + " may not revoke the certificate of " + name +
               " (only the account that ordered it, or one that holds authorizations for "
               "all its names, may)";
    else if (e.kind == kBadRevocationReason)
        what = "the CA does not take the revocation reason " + reason;
    else
        what = "revoking the certificate of " + name + " failed";
    // Only the message changes: kind and retry_at stay as they came in, so callers can still act
    // on them. An unlisted kind reads "revoking the certificate of NAME failed: " and then the
    // original message.
    e.message = what + ": " + e.message;
    return e;
}

}  // namespace

// The match is exact, so "keycompromise" gives nullopt. "unspecified" gives 0, so callers must
// test the optional and not the number.
std::optional<int> revocation_reason_code(std::string_view name) {
    for (const Reason& r : kReasons)
        if (name == r.name) return r.code;
    return std::nullopt;
}

// Built from the same table the lookup uses, in its order, so the message lists exactly the names
// that are accepted.
std::string revocation_reason_names() {
    std::vector<std::string> names;
    for (const Reason& r : kReasons) names.emplace_back(r.name);
    return join(names, ", ");
}

Status RevokeStored(store::CertStore& store, const config::Domain& domain,
                    const std::string& reason) {
    const auto code = revocation_reason_code(reason);
    if (!code) return fail("unknown revocation reason " + reason);
    const std::string& name = domain.Name;
    const std::string dir = store.entry_dir(name);
    auto files = store.Read(name);
    if (!files) return fail("entry " + name + " has no certificate to revoke in " + dir);
    // The first block of fullchain.pem is taken as the entry's own certificate. The same bytes
    // supply the expiry, the serial and the request, so log, record and revocation all speak of
    // one certificate.
    auto block = x509::first_pem_block(files->fullchain);
    if (!block) return fail("entry " + name + ": " + dir + "/fullchain.pem holds no certificate");
    auto fields = x509::parse_certificate(block->bytes);
    if (!fields) return fail("entry " + name + ": " + fields.error().message);
    // Read before anything is sent, because both the refusal text and the record need it; a
    // failure here still leaves the certificate unrevoked.
    auto serial = x509::serial_hex(block->bytes);
    if (!serial) return std::unexpected(serial.error());

    const std::string directory = directory_url_from_env();
    // Accounts are looked up by directory and e-mail together, so changing either in the
    // configuration means the earlier account is not found.
    auto kept = AccountFiles::InStore(store).Load(directory, domain.Email);
    if (!kept)
        return fail("no ACME account is kept in the store for " +
                    (domain.Email.empty() ? std::string("(no contact)") : domain.Email) + " at " +
                    directory +
                    ", and only the account that ordered the certificate "
                    "of " +
                    name + " may revoke it");
    auto settings = net::http_settings_from_env();
    if (!settings) return std::unexpected(settings.error());
    auto http = HttpClient::Create(std::move(*settings));
    if (!http) return std::unexpected(http.error());
    // Create takes a key, so it gets a newly generated one; the kept key and account URL follow
    // through UseAccount, which has to come before RevokeCertificate.
    auto first_key = AccountKey::Generate();
    if (!first_key) return std::unexpected(first_key.error());
    auto client = AcmeClient::Create(directory, std::move(*http), std::move(*first_key));
    if (!client) return std::unexpected(client.error());
    // Only the key is moved out of `kept`; its url is still used by UseAccount and by the error
    // text below.
    auto account_key = AccountKey::FromKey(std::move(kept->key));
    if (!account_key) return std::unexpected(account_key.error());
    (*client)->UseAccount(std::move(*account_key), kept->url);

    log::infof("[%s] revoking certificate %s (valid until %s), reason %s", name.c_str(),
               serial->c_str(), x509::rfc3339_utc(fields->NotAfter).c_str(), reason.c_str());
    if (auto revoked = (*client)->RevokeCertificate(block->bytes, *code); !revoked)
        return std::unexpected(explained(revoked.error(), name, *serial, reason, kept->url));

    // The time of revocation is cut to whole seconds, like the expiry beside it.
    store::RevokedRecord record{
        *serial, fields->NotAfter.seconds, reason, *code,
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
    // The CA has already revoked by now, so a failed write is only logged and the call still
    // succeeds.
    if (auto written = store::WriteRevokedRecord(store, name, record); !written)
        log::linef("[WARNING] [%s] the certificate is revoked, but %s/%s could not be written: %s",
                   name.c_str(), dir.c_str(), store::kRevokedRecordFile,
                   written.error().message.c_str());
    log::linef("certificate %s of %s revoked at the CA (reason %s)", serial->c_str(), name.c_str(),
               reason.c_str());
    return {};
}

}  // namespace certnook::acme
