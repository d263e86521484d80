// The argument error texts the page receives, word for word. The readers
// themselves are checked through the command table (tests/unit/main).
#include "upscaler/command_args.hpp"

#include <gtest/gtest.h>

namespace qm::upscaler {
namespace {

TEST(CommandArgumentTexts, ErrorTexts) {
    EXPECT_EQ(command_not_found_message("COPY_FILE"), "command COPY_FILE not found");
    EXPECT_EQ(missing_key_detail("copy_file", "src"), "command copy_file missing required key src");
    EXPECT_EQ(invalid_args_message("filename", "save_file_dialog", "detail"),
              "invalid args `filename` for command `save_file_dialog`: detail");
}

TEST(CommandArgumentTexts, AReaderGoingPastItsNamedKeysGetsAnErrorNotAValue) {
    constexpr std::string_view keys[] = {"src"};
    CommandArguments arguments("copy_file", keys, R"({"src":"/a","dst":"/b"})");
    const auto first = arguments.next_text();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, "/a");
    const auto past = arguments.next_text();
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), "command copy_file reads an argument it does not name");
}

} // namespace
} // namespace qm::upscaler
