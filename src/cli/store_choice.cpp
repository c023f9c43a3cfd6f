#include "cli/store_choice.h"

#include "cluster/etcd_store.h"
#include "etcd/settings.h"
#include "log/log.h"
#include "store/folder_store.h"

namespace certnook::cli {

std::unique_ptr<store::CertStore> OpenStore(const config::AppConfig& config) {
    auto kind = etcd::store_kind_from_env();
    if (!kind) log::fatal(kind.error().message);
    if (*kind == etcd::StoreKind::kFolder) return std::make_unique<store::FolderStore>(config.CertDir);
    auto settings = etcd::etcd_settings_from_env();
    if (!settings) log::fatal(settings.error().message);
    auto store = cluster::EtcdStore::Open(std::move(*settings));
    if (!store) log::fatal(store.error().message);
    return std::move(*store);
}

}  // namespace certnook::cli
