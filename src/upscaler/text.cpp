// Path and text helpers. Paths are byte strings; they become text (valid
// UTF-8) only where they leave for the page.
#include "upscaler/text.hpp"

#include "common/utf8.hpp"

#include <cstdint>

namespace qm::upscaler {

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += name;
    return out;
}

std::string file_stem(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == ".." || name == "/")
        return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string(name);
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
        if (code == '\n')
            out += "\\n";
        else if (code == '\t')
            out += "\\t";
        else if (code == '\r')
            out += "\\r";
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
    if (path.find('\0') == std::string_view::npos)
        return {};
    return make_error("Path contains a NUL character (U+0000): " +
                      escape_control_characters(valid_utf8(path)));
}

} // namespace qm::upscaler
