// The text helpers that keep names from breaking line-based reports, and the
// refusal of paths that hold U+0000.
#include "upscaler/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::upscaler {
namespace {

TEST(EscapeControlCharacters, WritesEveryControlCharacterVisibly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain name.png", "plain name.png"},
        {"two\nlines", "two\\nlines"},
        {"tab\there\rreturn", "tab\\there\\rreturn"},
        {std::string("nul\0byte", 8), "nul\\u{00}byte"},
        {"\x1b[2Kcleared", "\\u{1B}[2Kcleared"},
        {"del\x7f", "del\\u{7F}"},
        {"c1 \xC2\x85 next line", "c1 \\u{85} next line"}, // U+0085
        {"Gr\xC3\xB6\xC3\x9F"
         "e \xE2\x9C\x93",
         "Gr\xC3\xB6\xC3\x9F"
         "e \xE2\x9C\x93"},               // left alone
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"}, // U+00A0 is no control
        {"cut \xC2", "cut \xC2"},         // a lone lead byte stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_control_characters(c.in), c.out) << c.in;
}

TEST(RefuseNulInPath, RefusesOnlyPathsWithNul) {
    EXPECT_TRUE(refuse_nul_in_path("/home/u/art.png").ok());
    EXPECT_TRUE(refuse_nul_in_path("").ok());
    const auto refused = refuse_nul_in_path(std::string("/home/u/art.png\0.x", 18));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Path contains a NUL character (U+0000): /home/u/art.png\\u{00}.x");
    // Bytes that are not UTF-8 are shown as U+FFFD, as everywhere a path is shown.
    const auto odd = refuse_nul_in_path(std::string("a\xff\0", 3));
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(), "Path contains a NUL character (U+0000): a\xEF\xBF\xBD\\u{00}");
}

} // namespace
} // namespace qm::upscaler
