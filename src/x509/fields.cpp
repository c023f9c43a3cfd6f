/*
 * Turns the DER bytes of one certificate into a CertificateFields record, stopping with an error
 * at the first part that cannot be read. Two readers advance side by side, one over the outer
 * sequence (signed body, algorithm, signature) and one over the fields inside the signed body, so
 * the reads must keep the order of the encoding. Names, keys and algorithms go to helpers, while
 * validity times and the raw extension list are taken apart here. Helpers that fill the record get
 * it by reference, and a half-filled record is dropped when a step fails.
 */
#include "x509/fields.h"

#include "base/strings.h"
#include "x509/algorithms.h"
#include "x509/extensions.h"
#include "x509/name.h"
#include "x509/text.h"

namespace certnook::x509 {
namespace {

// UTCTime (YYMMDDhhmm[ss]) and GeneralizedTime (YYYYMMDDhhmmss[.fff]), then "Z" or an
// offset of ±hhmm; the result is the instant in UTC.
Result<Instant> parse_time(uint8_t t, std::string_view s) {
    using namespace std::chrono;
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    size_t pos;
    long long nanos = 0;
    bool ok;
    if (t == tag::kUtcTime) {
        ok = parse_fixed_digits(s, 0, 2, year) && parse_fixed_digits(s, 2, 2, mon) &&
             parse_fixed_digits(s, 4, 2, day) && parse_fixed_digits(s, 6, 2, hour) &&
             parse_fixed_digits(s, 8, 2, min);
        pos = 10;
        // Seconds are optional in this form: a digit at position 10 starts them, while "Z" or a
        // sign there leaves sec at 0. "2401021530Z" and "240102153000Z" therefore give the same
        // instant.
        if (ok && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            ok = parse_fixed_digits(s, pos, 2, sec);
            pos += 2;
        }
        // Two-digit years below 50 belong to the 2000s and the others to the 1900s: 49 becomes
        // 2049, 50 becomes 1950.
        year += year < 50 ? 2000 : 1900;
    } else {
        ok = parse_fixed_digits(s, 0, 4, year) && parse_fixed_digits(s, 4, 2, mon) &&
             parse_fixed_digits(s, 6, 2, day) && parse_fixed_digits(s, 8, 2, hour) &&
             parse_fixed_digits(s, 10, 2, min) && parse_fixed_digits(s, 12, 2, sec);
        pos = 14;
        if (ok && pos < s.size() && s[pos] == '.') {
            size_t start = ++pos;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
            size_t n = pos - start;
            // Fractions are written without trailing zeros, at most to the nanosecond.
            ok = n > 0 && n <= 9 && s[pos - 1] != '0';
            // Pads the fraction to nine digits so that the result counts nanoseconds: for ".25", n
            // is 2 and 25 is followed by seven zeros, giving 250000000.
            for (size_t i = 0; ok && i < 9; ++i)
                nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
        }
    }
    long long offset = 0;
    if (ok && pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (ok && pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh = 0, om = 0;
        // A zero offset has to be written as "Z", so "+0000" is refused.
        ok = parse_fixed_digits(s, pos + 1, 2, oh) && parse_fixed_digits(s, pos + 3, 2, om) &&
             oh < 24 && om < 60 && (oh != 0 || om != 0);
        // The sign is read before pos moves past it. "+0530" gives 5 * 3600 + 30 * 60 = 19800
        // seconds, which is subtracted below: 12:00 at that offset is 06:30 UTC.
        offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
        pos += 5;
    } else {
        ok = false;
    }
    year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)),
                       std::chrono::day(static_cast<unsigned>(day))};
    // Comparing pos with the size refuses anything left after the zone. ymd.ok() rejects days that
    // the month lacks, such as 30 February, and has to pass before sys_days converts the date. A
    // leap second written as 60 is refused too.
    if (!ok || pos != s.size() || !ymd.ok() || hour > 23 || min > 59 || sec > 59)
        return fail(t == tag::kUtcTime ? "x509: malformed UTCTime"
                                       : "x509: malformed GeneralizedTime");
    Instant instant{sys_days(ymd) + hours(hour) + minutes(min) + seconds(sec) - seconds(offset),
                    static_cast<long>(nanos)};
    // An offset can move the moment out of years 0000-9999, which the description's UTC form
    // cannot write. It is clamped to the nearest writable one rather than refused: the
    // certificate is stored, and its end reads back on the same side of now (valid for good
    // past 9999, long expired before 0000), so the renewal check still judges it rightly.
    if (instant.seconds > kLastWritable) return Instant{kLastWritable, 0};
    if (instant.seconds < kFirstWritable) return Instant{kFirstWritable, 0};
    return instant;
}

// Reads NotBefore, then NotAfter, as the encoding orders them. Each picks its own form, so a
// UTCTime start may be paired with a GeneralizedTime end.
Status parse_validity(std::string_view content, CertificateFields& cert) {
    DerReader r(content);
    for (Instant* out : {&cert.NotBefore, &cert.NotAfter}) {
        uint8_t t = 0;
        std::string_view v;
        if (!r.peek_tag(tag::kUtcTime) && !r.peek_tag(tag::kGeneralizedTime))
            return fail("x509: unsupported time format");
        r.read_any(t, v);
        auto tp = parse_time(t, v);
        if (!tp) return std::unexpected(tp.error());
        *out = *tp;
    }
    return {};
}

// `content` is the inside of the [3] wrapper: one SEQUENCE, which in turn holds the extensions.
// Values are kept as raw bytes here; their meaning is left to process_extensions.
Status parse_extension_list(std::string_view content, CertificateFields& cert) {
    DerReader outer(content);
    std::string_view seq;
    if (!outer.read(tag::kSequence, seq)) return fail("x509: malformed extensions");
    DerReader r(seq);
    while (!r.empty()) {
        std::string_view ext_der;
        if (!r.read(tag::kSequence, ext_der)) return fail("x509: malformed extension");
        DerReader e(ext_der);
        Extension ext;
        std::string_view id_content, value;
        if (!e.read(tag::kOid, id_content) || !parse_oid(id_content, ext.Id))
            return fail("x509: malformed extension OID field");
        // DER omits a field that has its default value, so a missing BOOLEAN is normal and
        // Critical stays false. The peek keeps that case apart from a flag that is there but
        // malformed, which is an error.
        if (e.peek_tag(tag::kBoolean) && !e.read_boolean(ext.Critical))
            return fail("x509: malformed extension critical field");
        if (!e.read(tag::kOctetString, value)) return fail("x509: malformed extension value field");
        ext.Value = std::string(value);
        if (!cert.Extensions) cert.Extensions.emplace();
        // Compares with the extensions kept so far and refuses the certificate at the first
        // repeat, so an Id matches at most one entry of the finished list.
        for (const auto& seen : *cert.Extensions)
            if (seen.Id == ext.Id)
                return fail("x509: certificate contains duplicate extension with OID \"" +
                            oid_text(id_content) + "\"");
        cert.Extensions->push_back(std::move(ext));
    }
    return {};
}

}  // namespace

// read_element yields a part together with its tag and length, read only its content. The Raw*
// members take the former and are copies, so they stay valid after the buffer behind `der` is
// gone.
Result<CertificateFields> parse_certificate(std::string_view der) {
    CertificateFields cert;
    DerReader input(der);
    std::string_view raw;
    if (!input.read_element(tag::kSequence, raw)) return fail("x509: malformed certificate");
    if (raw.size() != der.size()) return fail("x509: trailing data");
    cert.Raw = std::string(raw);
    std::string_view cert_seq;
    // read_element has already accepted this tag and length, so the second read only strips them
    // and its result is not checked.
    DerReader(raw).read(tag::kSequence, cert_seq);
    DerReader outer(cert_seq);

    std::string_view tbs_whole, tbs_content;
    if (!outer.read_element(tag::kSequence, tbs_whole))
        return fail("x509: malformed tbs certificate");
    cert.RawTBSCertificate = std::string(tbs_whole);
    DerReader(tbs_whole).read(tag::kSequence, tbs_content);
    DerReader tbs(tbs_content);

    long long version = 0;
    bool has_version;
    std::string_view version_wrap;
    if (!tbs.read_optional(tag::context_constructed(0), version_wrap, has_version))
        return fail("x509: malformed version");
    if (has_version) {
        DerReader v(version_wrap);
        if (!v.read_int64(version) || !v.empty() || version < 0)
            return fail("x509: malformed version");
    }
    if (version > 2) return fail("x509: invalid version");
    // The encoding counts versions from zero: an absent field leaves 0 and gives Version 1, an
    // encoded 2 gives Version 3.
    cert.Version = static_cast<int>(version) + 1;

    std::string_view serial;
    if (!tbs.read_big_integer(serial)) return fail("x509: malformed serial number");
    cert.SerialNumber = big_integer_text(serial);

    std::string_view sig_ai, outer_sig_ai;
    if (!tbs.read(tag::kSequence, sig_ai))
        return fail("x509: malformed signature algorithm identifier");
    if (!outer.read(tag::kSequence, outer_sig_ai))
        return fail("x509: malformed algorithm identifier");
    // The signature covers the inner identifier but not the outer one, so the two must agree byte
    // for byte, parameters included. After this check it does not matter which copy is parsed.
    if (sig_ai != outer_sig_ai)
        return fail("x509: inner and outer signature algorithm identifiers don't match");
    auto sig_alg = parse_algorithm(sig_ai);
    if (!sig_alg) return std::unexpected(sig_alg.error());
    cert.SignatureAlgorithm = signature_algorithm(*sig_alg);

    std::string_view issuer;
    if (!tbs.read_element(tag::kSequence, issuer)) return fail("x509: malformed issuer");
    cert.RawIssuer = std::string(issuer);
    auto issuer_name = parse_name(issuer);
    if (!issuer_name) return std::unexpected(issuer_name.error());
    cert.Issuer = std::move(*issuer_name);

    std::string_view validity;
    if (!tbs.read(tag::kSequence, validity)) return fail("x509: malformed validity");
    if (auto st = parse_validity(validity, cert); !st) return std::unexpected(st.error());

    std::string_view subject;
    if (!tbs.read_element(tag::kSequence, subject)) return fail("x509: malformed subject");
    cert.RawSubject = std::string(subject);
    auto subject_name = parse_name(subject);
    if (!subject_name) return std::unexpected(subject_name.error());
    cert.Subject = std::move(*subject_name);

    std::string_view spki, spki_content, pk_ai;
    if (!tbs.read_element(tag::kSequence, spki)) return fail("x509: malformed spki");
    cert.RawSubjectPublicKeyInfo = std::string(spki);
    DerReader(spki).read(tag::kSequence, spki_content);
    DerReader spki_reader(spki_content);
    if (!spki_reader.read(tag::kSequence, pk_ai))
        return fail("x509: malformed public key algorithm identifier");
    auto key_alg = parse_algorithm(pk_ai);
    if (!key_alg) return std::unexpected(key_alg.error());
    cert.PublicKeyAlgorithm = public_key_algorithm(key_alg->algorithm);
    BitString key_bits;
    if (!spki_reader.read_bit_string(key_bits)) return fail("x509: malformed subjectPublicKey");
    // PublicKeyAlgorithm has to be set before this call, which takes it along with the parsed
    // identifier, the key bits and the whole key encoding.
    auto key = parse_public_key(cert.PublicKeyAlgorithm, *key_alg, key_bits, spki);
    if (!key) return std::unexpected(key.error());
    cert.PublicKey = std::move(*key);

    // Unique identifiers exist from version 2 on and extensions only in version 3. All are
    // optional and told apart by their tags [1], [2] and [3], so they are tried in that order.
    if (cert.Version > 1) {
        if (!tbs.skip_optional(tag::context(1))) return fail("x509: malformed issuerUniqueID");
        if (!tbs.skip_optional(tag::context(2))) return fail("x509: malformed subjectUniqueID");
        if (cert.Version == 3) {
            std::string_view exts;
            bool present;
            if (!tbs.read_optional(tag::context_constructed(3), exts, present))
                return fail("x509: malformed extensions");
            if (present) {
                if (auto st = parse_extension_list(exts, cert); !st)
                    return std::unexpected(st.error());
                // Runs after the list is complete, because it gets nothing but the record and has
                // to find the extensions there.
                if (auto st = process_extensions(cert); !st) return std::unexpected(st.error());
            }
        }
    }

    BitString signature;
    // The outer reader has passed the signed body and the algorithm by now, which leaves the
    // signature as its next element.
    if (!outer.read_bit_string(signature)) return fail("x509: malformed signature");
    cert.Signature = right_align(signature);
    return cert;
}

}  // namespace certnook::x509
