#pragma once
// Reads one input kept from a fuzzing run (tests/data/fuzz-findings).
#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"

namespace certnook::testing_support {

inline std::string fuzz_finding(const std::string& name) {
    auto text = platform::read_file(std::string(CERTNOOK_TESTDATA_DIR) + "/fuzz-findings/" + name);
    EXPECT_TRUE(text.has_value()) << name;
    return text.value_or("");
}

}  // namespace certnook::testing_support
