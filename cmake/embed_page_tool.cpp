// Build-time embedding tool (runs on the build machine, never shipped).
//
//   qm_embed page <page.html> <out.cpp> <namespace> <function>
//     Writes a source defining `qm::shell::EmbeddedPage <namespace>::<function>()`
//     with the page's bytes and the Base64 SHA-256 of each inline script, as
//     the content policy's script-src lists them. The hash is taken over the
//     script text as the browser's parser sees it (line endings CR LF and CR
//     become LF). A page whose inline script holds one of the shell's
//     placeholders is refused: serving would change the script and its hash
//     would no longer match.
//
//   qm_embed icon <picture.png> <out.cpp> <namespace> <function>
//     Writes a source defining
//     `std::span<const std::uint8_t, 4096> <namespace>::<function>()` with the
//     32 × 32 picture as 8-bit RGBA, row by row.
//
// Exit status 0 on success; otherwise a message on standard error and 1.
#include <glib.h>
#include <spng.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct g_free_deleter {
    void operator()(void* p) const { g_free(p); }
};
struct checksum_deleter {
    void operator()(GChecksum* c) const { g_checksum_free(c); }
};
struct spng_deleter {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& text) {
    // Rewrite only on change, so dependants are not rebuilt for nothing.
    if (auto old = read_file(path); old && *old == text)
        return true;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive search for an ASCII needle.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < needle.size() && same; ++k)
            same = lower(text[i + k]) == needle[k];
        if (same)
            return i;
    }
    return std::string_view::npos;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The end of a start tag beginning at `at` ("<script ..."), skipping quoted
// attribute values, and whether it has a src attribute.
struct StartTag {
    std::size_t end = std::string_view::npos; // index just past '>'
    bool has_src = false;
};

StartTag parse_start_tag(std::string_view html, std::size_t at) {
    StartTag tag;
    std::size_t i = at + 7; // past "<script"
    while (i < html.size()) {
        const char c = html[i];
        if (c == '>') {
            tag.end = i + 1;
            return tag;
        }
        if (c == '"' || c == '\'') {
            const std::size_t close = html.find(c, i + 1);
            if (close == std::string_view::npos)
                return tag;
            i = close + 1;
            continue;
        }
        if (is_space(html[i - 1]) && find_ci(html.substr(i, 3), "src", 0) == 0) {
            const char after = i + 3 < html.size() ? html[i + 3] : '>';
            if (after == '=' || is_space(after) || after == '>' || after == '/')
                tag.has_src = true;
        }
        ++i;
    }
    return tag;
}

std::string normalise_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string sha256_base64(std::string_view text) {
    const std::unique_ptr<GChecksum, checksum_deleter> checksum(g_checksum_new(G_CHECKSUM_SHA256));
    g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(text.data()),
                      static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum.get(), digest, &length);
    const std::unique_ptr<gchar, g_free_deleter> encoded(g_base64_encode(digest, length));
    return encoded.get();
}

// Hashes of the inline scripts, or an error text.
bool inline_script_hashes(std::string_view html, std::vector<std::string>& hashes, std::string& error) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t comment = html.find("<!--", at);
        const std::size_t script = find_ci(html, "<script", at);
        if (script == std::string_view::npos)
            return true;
        if (comment != std::string_view::npos && comment < script) {
            const std::size_t close = html.find("-->", comment + 4);
            if (close == std::string_view::npos)
                return true;
            at = close + 3;
            continue;
        }
        const char next = script + 7 < html.size() ? html[script + 7] : '\0';
        if (!(is_space(next) || next == '>' || next == '/')) {
            at = script + 7;
            continue;
        }
        const StartTag tag = parse_start_tag(html, script);
        if (tag.end == std::string_view::npos) {
            error = "unterminated <script> tag";
            return false;
        }
        const std::size_t close = find_ci(html, "</script", tag.end);
        if (close == std::string_view::npos) {
            error = "<script> without </script>";
            return false;
        }
        if (!tag.has_src) {
            const std::string_view body = html.substr(tag.end, close - tag.end);
            for (std::string_view placeholder : {"__SHELL_CSP__", "__SHELL_STYLE_NONCE__"}) {
                if (body.find(placeholder) != std::string_view::npos) {
                    error = "an inline script contains the placeholder " + std::string(placeholder);
                    return false;
                }
            }
            hashes.push_back(sha256_base64(normalise_newlines(body)));
        }
        at = close + 8;
    }
}

std::string byte_array(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 6);
    char buffer[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%u,", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        out += buffer;
        if (i % 24 == 23)
            out += '\n';
    }
    return out;
}

int embed_page(const std::string& input, const std::string& output, const std::string& ns,
               const std::string& function) {
    const auto html = read_file(input);
    if (!html) {
        std::cerr << "qm_embed: cannot read " << input << "\n";
        return 1;
    }
    std::vector<std::string> hashes;
    std::string error;
    if (!inline_script_hashes(*html, hashes, error)) {
        std::cerr << "qm_embed: " << input << ": " << error << "\n";
        return 1;
    }
    std::ostringstream out;
    out << "// Generated at build time from " << input << " by qm_embed. Do not edit.\n"
        << "#include \"shell/content_policy.hpp\"\n\n"
        << "namespace " << ns << " {\nnamespace {\n"
        << "// One byte more than the page: a final 0, so the array is never empty.\n"
        << "constexpr unsigned char page_bytes[] = {\n"
        << byte_array(*html) << "0};\n}\n\n"
        << "qm::shell::EmbeddedPage " << function << "() {\n"
        << "    return {std::string_view(reinterpret_cast<const char*>(page_bytes), "
        << html->size() << "),\n            {";
    for (std::size_t i = 0; i < hashes.size(); ++i)
        out << (i ? ", " : "") << '"' << hashes[i] << '"';
    out << "}};\n}\n\n} // namespace " << ns << "\n";
    if (!write_file(output, out.str())) {
        std::cerr << "qm_embed: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}

int embed_icon(const std::string& input, const std::string& output, const std::string& ns,
               const std::string& function) {
    const auto png = read_file(input);
    if (!png) {
        std::cerr << "qm_embed: cannot read " << input << "\n";
        return 1;
    }
    const std::unique_ptr<spng_ctx, spng_deleter> ctx(spng_ctx_new(0));
    spng_ihdr header{};
    size_t size = 0;
    if (!ctx || spng_set_png_buffer(ctx.get(), png->data(), png->size()) != 0 ||
        spng_get_ihdr(ctx.get(), &header) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) {
        std::cerr << "qm_embed: " << input << " is not a readable PNG\n";
        return 1;
    }
    if (header.width != 32 || header.height != 32) {
        std::cerr << "qm_embed: " << input << " is " << header.width << " x " << header.height
                  << ", the window icon must be 32 x 32\n";
        return 1;
    }
    std::string pixels(size, '\0');
    if (spng_decode_image(ctx.get(), pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) {
        std::cerr << "qm_embed: cannot decode " << input << "\n";
        return 1;
    }
    std::ostringstream out;
    out << "// Generated at build time from " << input << " by qm_embed. Do not edit.\n"
        << "#include <cstdint>\n#include <span>\n\n"
        << "namespace " << ns << " {\nnamespace {\n"
        << "constexpr std::uint8_t icon_bytes[4096] = {\n"
        << byte_array(pixels) << "};\n}\n\n"
        << "std::span<const std::uint8_t, 4096> " << function << "() {\n"
        << "    return std::span<const std::uint8_t, 4096>(icon_bytes);\n}\n\n"
        << "} // namespace " << ns << "\n";
    if (!write_file(output, out.str())) {
        std::cerr << "qm_embed: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: qm_embed page|icon <input> <output.cpp> <namespace> <function>\n";
        return 1;
    }
    const std::string mode = argv[1];
    if (mode == "page")
        return embed_page(argv[2], argv[3], argv[4], argv[5]);
    if (mode == "icon")
        return embed_icon(argv[2], argv[3], argv[4], argv[5]);
    std::cerr << "qm_embed: unknown mode " << mode << "\n";
    return 1;
}
