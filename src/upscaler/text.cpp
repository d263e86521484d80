// Path and text helpers. Paths are byte strings; they become text (valid
// UTF-8) only where they leave for the page.
#include "upscaler/text.hpp"

#include <cstdint>

namespace qm::upscaler {
namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when the bytes there do
// not start one.
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t& invalid_len) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    invalid_len = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return 0;
        invalid_len = k + 1; // a truncated but so far valid prefix counts as one error
    }
    return need + 1;
}

} // namespace

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t invalid_len = 1;
        const std::size_t len = valid_sequence_length(bytes, i, invalid_len);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_len;
        }
    }
    return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string file_stem(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == ".." || name == "/") return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

std::string escape_control_characters(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        unsigned code = 0x100; // none
        std::size_t width = 1;
        if (byte < 0x20 || byte == 0x7F) {
            code = byte;
        } else if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<std::uint8_t>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) { // C1 controls, U+0080 to U+009F
                code = next;
                width = 2;
            }
        }
        if (code == 0x100) {
            out += text[i];
            continue;
        }
        i += width - 1;
        if (code == '\n') out += "\\n";
        else if (code == '\t') out += "\\t";
        else if (code == '\r') out += "\\r";
        else {
            out += "\\u{";
            out += hex[code >> 4];
            out += hex[code & 0xF];
            out += '}';
        }
    }
    return out;
}

Result<void> refuse_nul_in_path(std::string_view path) {
    if (path.find('\0') == std::string_view::npos) return {};
    return make_error("Path contains a NUL character (U+0000): " +
                      escape_control_characters(to_valid_utf8(path)));
}

} // namespace qm::upscaler
