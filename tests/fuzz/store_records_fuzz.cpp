// libFuzzer target: the store's own records read back as written. The input is an entry's
// issuances.txt: read, recorded with one more issuance (a second after its latest time) and
// read again, it keeps every time it first read, plus the new one. An input whose first byte
// is 0x01 is instead about info.json: one written from texts and an end of validity taken from
// the input reads back the same; the rest, read as an info.json, writes back and reads the same.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz_input.h"
#include "store/cert_info.h"
#include "store/issuance_record.h"
#include "x509/description.h"

namespace {

using namespace std::chrono;
using certnook::x509::kFirstWritable;
using certnook::x509::kLastWritable;
namespace store = certnook::store;

// One entry folder for the whole run, removed at exit (never destroyed before that).
const std::string& entry_dir() {
    static const std::string* dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "certnook-fuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        auto* made = new std::string(tmpl);
        std::atexit([] { std::filesystem::remove_all(entry_dir()); });
        return made;
    }();
    return *dir;
}

// A writable instant from five bytes.
sys_seconds instant_from(certnook::fuzz::Input& in) {
    unsigned long long n = 0;
    for (int i = 0; i < 5; ++i) n = n << 8 | in.byte();
    auto span = static_cast<unsigned long long>((kLastWritable - kFirstWritable).count()) + 1;
    return kFirstWritable + seconds(static_cast<long long>(n % span));
}

void issuances(std::string_view text) {
    const std::string& dir = entry_dir();
    std::ofstream(dir + "/" + store::kIssuanceRecordFile, std::ios::binary | std::ios::trunc)
        << text;
    auto first = store::ReadIssuances(dir);
    const sys_seconds when =
        first && !first->empty()
            ? std::min(*std::max_element(first->begin(), first->end()) + seconds(1), kLastWritable)
            : sys_days(year(2026) / 12 / 15) + hours(12);
    if (!first || !store::RecordIssuance(dir, when)) std::abort();
    auto second = store::ReadIssuances(dir);
    std::vector<sys_seconds> expected = *first;
    expected.push_back(when);
    std::stable_sort(expected.begin(), expected.end());
    if (expected.size() > store::kIssuanceRecordMax)
        expected.erase(expected.begin(), expected.end() - store::kIssuanceRecordMax);
    if (!second || *second != expected) {
        std::fprintf(stderr, "read %zu times, recorded one more, read back %zu\n", first->size(),
                     second ? second->size() : 0);
        std::abort();
    }
}

// info.json for `cert` with a description whose end of validity is `not_after`.
std::string written_info(const store::IssuedCert& cert, certnook::x509::Instant not_after) {
    certnook::x509::CertificateFields fields;
    fields.SerialNumber = "1";  // written as a bare number: never empty in a parsed certificate
    fields.NotAfter = not_after;
    return store::info_json(cert, certnook::x509::describe_fields(fields));
}

void same_back(const store::IssuedCert& cert, sys_seconds not_after, const std::string& text) {
    store::CertInfo back;
    if (!store::decode_cert_info(text, back) || back.Info.NotAfter != not_after) std::abort();
    // The writer puts U+FFFD for bytes that are not UTF-8.
    for (const auto& [wrote, read] : {std::pair{&cert.domain, &back.Cert.domain},
                                      std::pair{&cert.cert_url, &back.Cert.certUrl},
                                      std::pair{&cert.cert_stable_url, &back.Cert.certStableUrl}})
        if (certnook::is_valid_utf8(*wrote) && *wrote != *read) std::abort();
}

void cert_info(certnook::fuzz::Input& in) {
    store::IssuedCert cert;
    cert.domain = in.text();
    cert.cert_url = in.text();
    cert.cert_stable_url = in.text();
    certnook::x509::Instant not_after{instant_from(in), static_cast<long>(in.byte()) * 3906250};
    same_back(cert, not_after.seconds, written_info(cert, not_after));

    // Whatever decodes writes back as the same record.
    store::CertInfo read;
    if (!store::decode_cert_info(in.take_rest(), read)) return;
    store::IssuedCert again;
    again.domain = read.Cert.domain;
    again.cert_url = read.Cert.certUrl;
    again.cert_stable_url = read.Cert.certStableUrl;
    same_back(again, read.Info.NotAfter, written_info(again, {read.Info.NotAfter, 0}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    certnook::fuzz::Input in(data, size);
    if (size > 0 && data[0] == 1) {
        in.byte();
        cert_info(in);
    } else {
        issuances(certnook::fuzz::as_text(data, size));
    }
    return 0;
}
