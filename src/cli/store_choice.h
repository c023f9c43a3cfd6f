#pragma once
// The store every command that touches entries uses: CERTNOOK_STORE picks the folder
// (CertDir, the default) or etcd (CERTNOOK_ETCD_*). A setting that is set but unusable, or an
// etcd that cannot be read, ends the command with the reason.
#include <memory>

#include "config/app_config.h"
#include "store/cert_store.h"

namespace certnook::cli {

std::unique_ptr<store::CertStore> OpenStore(const config::AppConfig& config);

}  // namespace certnook::cli
