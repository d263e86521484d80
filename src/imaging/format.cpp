// Image format recognition. The content decides what a file is (a PNG named
// .jpg is a PNG); the extension only chooses what to write.
#include "imaging/format.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace qm::imaging {

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix,
                 std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() &&
           std::equal(prefix.begin(), prefix.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

bool equals_ascii_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

} // namespace

std::optional<ImageFormat> format_from_bytes(std::span<const std::uint8_t> leading) {
    leading = leading.first(std::min<std::size_t>(leading.size(), 16));

    static constexpr std::array<std::uint8_t, 8> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static constexpr std::array<std::uint8_t, 3> jpeg{0xff, 0xd8, 0xff};
    static constexpr std::array<std::uint8_t, 4> riff{'R', 'I', 'F', 'F'};
    static constexpr std::array<std::uint8_t, 4> webp{'W', 'E', 'B', 'P'};

    if (starts_with(leading, png))
        return ImageFormat::png;
    if (starts_with(leading, jpeg))
        return ImageFormat::jpeg;
    // "RIFF", four bytes of length, "WEBP".
    if (starts_with(leading, riff) && starts_with(leading, webp, 8))
        return ImageFormat::webp;
    return std::nullopt;
}

std::optional<ImageFormat> format_from_extension(std::string_view path) {
    // Trailing slashes do not start a new component ("a.png/" names "a.png").
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);

    // A name whose only dot is its first character (".png") has no extension.
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    const std::string_view extension = path.substr(dot + 1);

    if (equals_ascii_lower(extension, "png"))
        return ImageFormat::png;
    if (equals_ascii_lower(extension, "jpg") || equals_ascii_lower(extension, "jpeg"))
        return ImageFormat::jpeg;
    if (equals_ascii_lower(extension, "webp"))
        return ImageFormat::webp;
    return std::nullopt;
}

} // namespace qm::imaging
