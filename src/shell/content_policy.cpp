// Policy text and page rendering for the private scheme.
#include "shell/content_policy.hpp"

#include <random>

namespace qm::shell {
namespace {

std::string escape_attribute(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

} // namespace

std::string build_content_policy(std::span<const std::string> directives,
                                 std::span<const std::string> script_hashes) {
    std::string policy;
    for (const auto& directive : directives) {
        policy += directive;
        policy += "; ";
    }
    policy += "script-src 'self'";
    for (const auto& hash : script_hashes) {
        policy += " 'sha256-";
        policy += hash;
        policy += "'";
    }
    return policy;
}

std::string make_style_nonce() {
    // Not a secret the page must keep: it is never listed in the policy.
    // It only has to differ from load to load.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::to_string(generator());
}

std::string render_page(std::string_view html, std::string_view policy, std::string_view nonce) {
    std::string page(html);
    // The nonce first, so nothing inside the inserted policy text is ever
    // taken for a placeholder.
    replace_all(page, style_nonce_placeholder, nonce);
    replace_all(page, csp_placeholder, escape_attribute(policy));
    return page;
}

} // namespace qm::shell
