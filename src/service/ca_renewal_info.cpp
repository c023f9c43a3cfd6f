/*
 * Turns an entry's stored chain into a renewal window by a fresh store read and a fetch on each
 * call, passing failures of either step back as errors.
 */
#include "service/ca_renewal_info.h"

#include "store/entry_files.h"

namespace certnook::service {

RenewalInfoFn CaRenewalInfo(const store::CertStore& store, acme::RenewalInfoSource& source) {
    return [&store, &source](const config::Domain& domain)
               -> Result<std::optional<AriWindow>> {
        auto files = store.Read(domain.Name);
        if (!files) return fail(store::fault_text(files.error()));
        auto info = source.Fetch(files->fullchain);
        if (!info) return std::unexpected(info.error());
        // No information is a success holding nullopt, so the caller can tell it from a failed
        // fetch.
        if (!*info) return std::optional<AriWindow>();
        AriWindow window{(*info)->cert_id, (*info)->window_start, (*info)->window_end,
                         (*info)->explanation_url, std::nullopt};
        // Stays nullopt when the source gave none; the cast drops any fraction of a second, so
        // 1500 ms would become 1 s.
        if ((*info)->retry_after)
            window.retry_after =
                std::chrono::duration_cast<std::chrono::seconds>(*(*info)->retry_after);
        return std::optional<AriWindow>(std::move(window));
    };
}

}  // namespace certnook::service
