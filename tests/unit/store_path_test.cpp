// Path joining and the entry-name rule of the store.
#include <gtest/gtest.h>

#include "store/store_path.h"

namespace certnook::store {
namespace {

TEST(StorePath, JoinsLexically) {
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"certs", "a.example"}, "certs/a.example"},
        {{"certs/", ""}, "certs"},
        {{"./certs//", "./x/"}, "certs/x"},
        {{"certs", "a/../b"}, "certs/b"},
        {{"certs", ".."}, "."},
        {{"/srv/certs", "../../../.."}, "/"},
        {{"", "x"}, "x"},
        {{"", ""}, ""},
        {{"../certs", "x"}, "../certs/x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(join_path(in.first, in.second), out) << in.second;
}

TEST(StorePath, DecidesWhichNamesAreEntries) {
    for (const char* ok : {"a.example", "", ".", "..a", "a..", "*.example"})
        EXPECT_TRUE(readable_entry_name(ok)) << ok;
    for (const std::string& bad :
         std::vector<std::string>{"..", "a/b", "/etc", "a\\b", std::string("a\0b", 3)})
        EXPECT_FALSE(readable_entry_name(bad)) << bad;

    for (const char* ok : {"a.example", "", ".", "a/b", "a/../b", "/abs"})
        EXPECT_TRUE(check_save_name(ok)) << ok;
    for (const char* bad : {"..", "../x", "a/../../x", "./.."})
        EXPECT_FALSE(check_save_name(bad)) << bad;
}

}  // namespace
}  // namespace certnook::store
