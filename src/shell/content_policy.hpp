// The embedded page and the content policy it is served under. The page is
// compiled into the program with the SHA-256 (Base64) of each of its inline
// scripts, computed when it was embedded. Serving it:
//   - replaces the `__SHELL_CSP__` placeholder of its policy meta element by
//     the policy text, which is also sent as a response header;
//   - replaces every `__SHELL_STYLE_NONCE__` by a number drawn anew for each
//     load, but leaves that nonce out of the policy: once a nonce is listed,
//     WebKit ignores 'unsafe-inline', and the page's inline style attributes
//     (panels hidden at start) would stop applying;
//   - adds "script-src 'self' 'sha256-{hash}'...", so only the embedded
//     inline script runs.
// Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

inline constexpr std::string_view csp_placeholder = "__SHELL_CSP__";
inline constexpr std::string_view style_nonce_placeholder = "__SHELL_STYLE_NONCE__";

struct EmbeddedPage {
    std::string_view html;                  // the page's bytes, UTF-8
    std::vector<std::string> script_hashes; // Base64 SHA-256 of each inline script
};

// The directives joined with "; ", followed by the script-src directive with
// 'self' and one 'sha256-{}' source per hash.
std::string build_content_policy(std::span<const std::string> directives,
                                 std::span<const std::string> script_hashes);

// A fresh random number for the style nonce, as decimal digits.
std::string make_style_nonce();

// The page as served: both placeholders replaced wherever they occur. The
// policy is written as an attribute value, so '&', '"', '<' and '>' in it are
// escaped.
std::string render_page(std::string_view html, std::string_view policy, std::string_view nonce);

} // namespace qm::shell
