// Image format recognition: from a file's leading bytes (content decides), and
// separately from a path's extension. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qm::imaging {

enum class ImageFormat : std::uint8_t { png, jpeg, webp };

// Looks at no more than the first 16 bytes.
std::optional<ImageFormat> format_from_bytes(std::span<const std::uint8_t> leading);

// Extension of the path's last component, ASCII case-insensitive
// ("png"; "jpg"/"jpeg"; "webp").
std::optional<ImageFormat> format_from_extension(std::string_view path);

} // namespace qm::imaging
