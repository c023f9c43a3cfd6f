#pragma once
// Shared by the service and platform unit tests: a scratch directory that is also the working
// directory while a test runs (the service's files are relative paths).
#include "support/scratch_dir.h"

namespace certnook::testing_support {

using ScratchDirTest = WorkingScratchDir;

}  // namespace certnook::testing_support
