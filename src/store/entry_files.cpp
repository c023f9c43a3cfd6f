/*
 * Turns an EntryFault into a string literal; the pointer stays valid throughout the run.
 */
#include "store/entry_files.h"

namespace certnook::store {

const char* fault_text(EntryFault fault) {
    switch (fault) {
        case EntryFault::kNoEntry:
            // Shares the final return with values outside the enum.
            break;
        case EntryFault::kChain:
            return "Failed to read crt file.";
        case EntryFault::kKey:
            return "Failed to read key file.";
        case EntryFault::kInfo:
            return "Failed to read cert info file.";
    }
    return "Name does not exist.";
}

}  // namespace certnook::store
