// Which addresses count as the application's own page: the sender check of
// the bridge and the navigation policy both rest on it.
#include "shell/shell_window.hpp"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

struct UriCase {
    const char* uri;
    bool is_page;
};

class PageUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(PageUri, OnlyThePageItself) {
    EXPECT_EQ(is_page_uri(GetParam().uri), GetParam().is_page) << GetParam().uri;
}

INSTANTIATE_TEST_SUITE_P(Table, PageUri,
                         ::testing::Values(UriCase{"quillmere://app/index.html", true},
                                           UriCase{"quillmere://app/index.html#results", true},
                                           UriCase{"quillmere://app/index.html?x=1", false},
                                           UriCase{"quillmere://app/index.htmlx", false},
                                           UriCase{"quillmere://app/fs?path=/etc/passwd", false},
                                           UriCase{"quillmere://app/", false},
                                           UriCase{"quillmere://other/index.html", false},
                                           UriCase{"QUILLMERE://app/index.html", false},
                                           UriCase{"http://127.0.0.1/index.html", false},
                                           UriCase{"about:blank", false},
                                           UriCase{"file:///index.html", false},
                                           UriCase{"", false}));

} // namespace
} // namespace qm::shell
