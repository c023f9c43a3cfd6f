#pragma once
// One scratch directory per test, removed afterwards; umask 022 while the test runs. Tests of
// code that works with relative paths (the service's files) also make it the working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/fs.h"

namespace certnook::testing_support {

class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        root_ = base_dir() / ("certnook-unit-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        old_mask_ = platform::set_creation_mask(022);
        if (work_inside()) {
            previous_ = std::filesystem::current_path();
            std::filesystem::current_path(root_);
        }
    }
    void TearDown() override {
        if (work_inside()) std::filesystem::current_path(previous_);
        platform::set_creation_mask(old_mask_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Where scratch directories go; a test about concurrency rather than durability may prefer
    // memory, where flushing to disk costs nothing.
    virtual std::filesystem::path base_dir() const {
        return std::filesystem::temp_directory_path();
    }
    // Whether the test runs with the scratch directory as its working directory.
    virtual bool work_inside() const { return false; }

    std::string path(const std::string& relative) const { return (root_ / relative).string(); }
    std::string read(const std::string& relative) const {
        auto text = platform::read_file(path(relative));
        return text ? *text : "<unreadable>";
    }
    void write(const std::string& relative, const std::string& content) const {
        std::ofstream(path(relative), std::ios::binary) << content;
    }
    int mode(const std::string& relative) const { return platform::file_mode(path(relative)); }

    std::filesystem::path root_;
    std::filesystem::path previous_;
    unsigned old_mask_ = 022;
};

// The scratch directory as the working directory.
class WorkingScratchDir : public ScratchDir {
  protected:
    bool work_inside() const override { return true; }
};

}  // namespace certnook::testing_support
