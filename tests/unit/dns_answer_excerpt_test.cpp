// The excerpt of an unexpected provider answer that goes into error texts and log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/api_error.h"

namespace certnook::dns {
namespace {

TEST(AnswerExcerpt, CutsOnCharactersAndKeepsControlBytesOut) {
    const std::string a199(199, 'a');
    const std::string a200(200, 'a');
    struct Case {
        const char* what;
        std::string body;
        std::string excerpt;
    };
    // The limit counts bytes, not characters. A cut falls back to the last whole character, so 199
    // letters plus "é" keep only 199, while 198 plus "é" fill the 200 exactly. CR, LF and tab
    // become one space each, other control bytes and invalid UTF-8 become \x escapes, and C1
    // controls are escaped although their encoding is valid. The literal before "31m" is split
    // because a hex escape would otherwise take in the digits that follow it.
    for (const auto& c : std::vector<Case>{
             {"plain text", "Service Unavailable", "Service Unavailable"},
             {"UTF-8 inside", "déjà vu: 证书", "déjà vu: 证书"},
             {"exactly the limit", a200, a200},
             {"one byte over", a200 + "b", a200 + "..."},
             // "é" is 2 bytes, "证" 3 and "😀" 4: each would end past byte 200.
             {"2-byte char at the cut", a199 + "é", a199 + "..."},
             {"3-byte char at the cut", a199 + "证", a199 + "..."},
             {"4-byte char at the cut", std::string(197, 'a') + "😀x",
              std::string(197, 'a') + "..."},
             {"char ending at the cut", std::string(198, 'a') + "é" + "z",
              std::string(198, 'a') + "é..."},
             {"CR, LF and tab", "line1\r\nline2\tend", "line1  line2 end"},
             {"ESC sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
             {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
             {"C1 control", "x\xc2\x9b" "31m", "x\\xc2\\x9b31m"},
             {"invalid UTF-8", "\xff\xfe ok \xe2\x82", "\\xff\\xfe ok \\xe2\\x82"},
             {"empty", "", ""},
         }) {
        EXPECT_EQ(answer_excerpt(c.body), c.excerpt) << c.what;
    }
}

}  // namespace
}  // namespace certnook::dns
