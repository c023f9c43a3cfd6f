#pragma once
// The cert route's view of the certificate store: reads under the entry's reader lock, so an
// answer never mixes files of two issuances.
#include "http/entry_source.h"
#include "store/cert_store.h"

namespace certnook::http {

EntryReader store_entry_reader(const store::CertStore& store);

// The same answers, but each entry's DomainData JSON (EntryTexts::domain_json) is kept between
// requests while the store's save count and the files' stamp stay the same.
EntryReader cached_entry_reader(const store::CertStore& store);

}  // namespace certnook::http
