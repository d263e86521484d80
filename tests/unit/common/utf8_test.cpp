// UTF-8 repair: each maximal ill-formed subpart becomes one U+FFFD, valid
// text comes back unchanged; and the length of the well-formed sequence at
// the start of a text.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// The raw input and the text expected after each ill-formed subpart has become one replacement
// character.
struct Utf8Case {
    std::string bytes;
    std::string valid;
};

class ValidUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ValidUtf8, ReplacesEachMaximalInvalidSubpart) {
    EXPECT_EQ(valid_utf8(GetParam().bytes), GetParam().valid);
}

// The UTF-8 encoding of U+FFFD, the replacement character.
const std::string fffd = "\xEF\xBF\xBD";

// A lead byte whose sequence is cut short counts as one subpart with its continuation bytes, so
// "\xE2\x82" gives a single replacement; a byte that no valid sequence can continue from (C0, or
// ED followed by A0, or F4 followed by 90) ends the subpart, so each byte gets its own
// replacement.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ValidUtf8,
    ::testing::Values(Utf8Case{"plain", "plain"},
                      Utf8Case{"Gr\xC3\xB6\xC3\x9F"
                               "e",
                               "Gr\xC3\xB6\xC3\x9F"
                               "e"},
                      Utf8Case{"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      Utf8Case{"a\xE2\x82", "a" + fffd}, // cut short: one replacement
                      Utf8Case{"\xE2\x82z", fffd + "z"},
                      Utf8Case{"\xC0\x80", fffd + fffd},            // overlong lead
                      Utf8Case{"\xED\xA0\x80", fffd + fffd + fffd}, // surrogate
                      Utf8Case{"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
                      Utf8Case{"\x80x", fffd + "x"}));

// The input and the expected length of the well-formed sequence at its start, 0 when there is
// none.
struct SequenceCase {
    std::string bytes;
    std::size_t length;
};

class Utf8SequenceLength : public ::testing::TestWithParam<SequenceCase> {};

// Only the first sequence counts: "ab" gives 1 and "\xC3\xB6x" gives 2; an ill-formed start gives
// 0, not the length of the bad bytes.
TEST_P(Utf8SequenceLength, IsTheWellFormedPrefixOrZero) {
    EXPECT_EQ(utf8_sequence_length(GetParam().bytes), GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8SequenceLength,
    ::testing::Values(SequenceCase{"", 0}, SequenceCase{"a", 1}, SequenceCase{"ab", 1},
                      SequenceCase{"\xC3\xB6x", 2}, SequenceCase{"\xE2\x82\xAC", 3},
                      SequenceCase{"\xF0\x9F\x98\x80", 4}, SequenceCase{"\xE2\x82", 0}, // cut short
                      SequenceCase{"\xC0\x80", 0},                                      // overlong
                      SequenceCase{"\xE0\x9F\xBF", 0},     // overlong three-byte form
                      SequenceCase{"\xED\xA0\x80", 0},     // surrogate
                      SequenceCase{"\xF4\x90\x80\x80", 0}, // above U+10FFFF
                      SequenceCase{"\x80", 0}, SequenceCase{"\xFF", 0}));

// The repaired text holds only well-formed sequences and U+FFFD, which is itself well formed, so a
// second pass has nothing left to replace.
TEST(ValidUtf8Text, RepairedTextIsLeftAloneTheSecondTime) {
    const std::string once = valid_utf8("a\xE2\x82\xFF\xC3\xB6\xED\xA0\x80z");
    EXPECT_EQ(valid_utf8(once), once);
}

} // namespace
} // namespace qm
