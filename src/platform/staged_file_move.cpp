#include "platform/staged_file.h"

// Ownership of the temporary file, the same on every system; only `discard` differs.
namespace certnook::platform {

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)) {
    other.temp_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard(temp_);
        target_ = std::move(other.target_);
        temp_ = std::move(other.temp_);
        other.temp_.clear();
    }
    return *this;
}

StagedFile::~StagedFile() {
    discard(temp_);
}

}  // namespace certnook::platform
