// The served policy and the page's placeholders.
#include "shell/content_policy.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qm::shell {
namespace {

const std::vector<std::string> directives = {
    "default-src 'self'",
    "img-src 'self' data: blob: asset:",
    "style-src 'self' 'unsafe-inline'",
    "connect-src 'self'",
};

TEST(ContentPolicy, AppendsScriptSourceWithEachHash) {
    EXPECT_EQ(build_content_policy(directives, std::vector<std::string>{"abc+/=", "def="}),
              "default-src 'self'; img-src 'self' data: blob: asset:; "
              "style-src 'self' 'unsafe-inline'; connect-src 'self'; "
              "script-src 'self' 'sha256-abc+/=' 'sha256-def='");
}

TEST(ContentPolicy, WithoutInlineScriptsOnlyTheOwnOrigin) {
    EXPECT_EQ(build_content_policy({}, {}), "script-src 'self'");
}

TEST(ContentPolicy, TheStyleNonceIsNeverPartOfThePolicy) {
    // Listing a nonce would switch off 'unsafe-inline' for style attributes.
    const auto policy = build_content_policy(directives, std::vector<std::string>{"h"});
    EXPECT_EQ(policy.find("nonce"), std::string::npos);
    EXPECT_NE(policy.find("'unsafe-inline'"), std::string::npos);
}

TEST(RenderPage, ReplacesEveryPlaceholder) {
    const std::string html =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"__SHELL_CSP__\">"
        "<style nonce=\"__SHELL_STYLE_NONCE__\"></style><style nonce=\"__SHELL_STYLE_NONCE__\">"
        "</style><p>__SHELL_CSP__</p>";
    EXPECT_EQ(render_page(html, "default-src 'self'", "42"),
              "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">"
              "<style nonce=\"42\"></style><style nonce=\"42\"></style><p>default-src 'self'</p>");
}

TEST(RenderPage, EscapesThePolicyForTheAttribute) {
    EXPECT_EQ(render_page("<meta content=\"__SHELL_CSP__\">", "a\"b<c>&d", "1"),
              "<meta content=\"a&quot;b&lt;c&gt;&amp;d\">");
}

TEST(RenderPage, APageWithoutPlaceholdersIsUnchanged) {
    const std::string html = "<!doctype html><p>ünïcode ✓</p>";
    EXPECT_EQ(render_page(html, "x", "1"), html);
}

TEST(StyleNonce, DigitsDrawnAnewEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto nonce = make_style_nonce();
        ASSERT_FALSE(nonce.empty());
        EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
        seen.insert(nonce);
    }
    EXPECT_EQ(seen.size(), 50u);
}

} // namespace
} // namespace qm::shell
