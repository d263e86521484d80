// The text rules of the graphics probe, kept apart from process handling.
#include "upscaler/gpu_tool_output.hpp"

#include <limits>

namespace qm::upscaler {
namespace {

// This is the White_Space set listed in the header, tested one code point at a time.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `text[i]` and gives its byte length.
// Malformed bytes decode as U+FFFD (not white space) with length 1.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    // The length is set to 1 before any early return, so every malformed byte is stepped over one
    // byte at a time.
    length = 1;
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80)
        return b0;
    std::size_t need = 0;
    char32_t c = 0;
    // A lead byte of the form 110xxxxx starts two bytes, 1110xxxx three and 11110xxx four; a stray
    // continuation byte or 0xF8 and above is malformed.
    if ((b0 & 0xE0) == 0xC0) {
        need = 1;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3;
        c = b0 & 0x07;
    } else {
        return 0xFFFD;
    }
    // This rejects a sequence cut off by the end of the text. For example, with a size of 3, i of
    // 2 and a three-byte lead: need 2 >= 1, so the result is U+FFFD.
    if (need >= text.size() - i)
        return 0xFFFD;
    for (std::size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0xFFFD;
        c = (c << 6) | (b & 0x3F);
    }
    length = need + 1;
    return c;
}

// Byte length of the code point that ends at `end` (exclusive), 1 when the
// bytes before it do not form one.
std::size_t last_code_point_length(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    std::size_t back = 0;
    // At most three continuation bytes are stepped back over, and never past the first byte; end
    // must be at least 1.
    while (start > 0 && back < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
        ++back;
    }
    std::size_t length = 0;
    decode_at(text, start, length);
    // A backward guess that does not decode exactly up to `end` falls back to one byte. For
    // "a\x80" with end 2, the scan stops at 'a', decodes length 1, and 0+1≠2, so the answer is 1.
    return start + length == end ? length : 1;
}

} // namespace

// The front is trimmed by decoding forward and the back by decoding backward; U+FFFD is not space,
// so malformed bytes stop either side. For example, "\xC2\xA0x " gives begin 2, then the trailing
// space goes, leaving "x".
std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!is_unicode_space(decode_at(text, begin, length)))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    // Stopping at `begin` keeps the back scan from reaching bytes already trimmed; text that is
    // all white space gives an empty view.
    while (end > begin) {
        const std::size_t length = last_code_point_length(text, end);
        std::size_t decoded = 0;
        if (!is_unicode_space(decode_at(text, end - length, decoded)))
            break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

std::string_view first_line(std::string_view text) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos)
        return text;
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
    // Only one "+" is dropped, so "++1" fails at the second one, and "+" alone is empty afterwards
    // and fails.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // value*10+digit fits exactly when value <= (max−digit)/10. With value
        // 1844674407370955161: digit 5 gives a limit of …161, so it passes to the maximum, while
        // digit 6 gives …160 and is refused.
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<NvidiaGpuLine> parse_nvidia_query_output(std::string_view stdout_text) {
    const std::string_view line = trim_unicode_space(first_line(stdout_text));
    if (line.empty())
        return std::nullopt;
    NvidiaGpuLine gpu;
    const std::size_t comma = line.find(',');
    // Without a comma, substr(0, npos) is the whole line, so the name is the line and vram_mb
    // stays absent. "GPU A, 8192, x" gives "GPU A" and 8192.
    gpu.name = std::string(trim_unicode_space(line.substr(0, comma)));
    if (comma != std::string_view::npos) {
        std::string_view memory = line.substr(comma + 1);
        // Anything from a second comma on is cut off before the number is read.
        memory = memory.substr(0, memory.find(','));
        gpu.vram_mb = parse_u64_decimal(trim_unicode_space(memory));
    }
    return gpu;
}

VulkanDeviceKinds classify_vulkan_devices(std::string_view stdout_text) {
    constexpr std::string_view key = "deviceType";
    bool any = false;
    while (!stdout_text.empty()) {
        const std::size_t lf = stdout_text.find('\n');
        std::string_view line = trim_unicode_space(stdout_text.substr(0, lf));
        stdout_text =
            lf == std::string_view::npos ? std::string_view{} : stdout_text.substr(lf + 1);

        // The key must open the trimmed line and be followed, after optional space, by "=" and a
        // non-blank type; other lines are skipped.
        if (line.substr(0, key.size()) != key)
            continue;
        line.remove_prefix(key.size());
        line = trim_unicode_space(line);
        if (line.empty() || line.front() != '=')
            continue;
        const std::string_view type = trim_unicode_space(line.substr(1));
        if (type.empty())
            continue;
        // The first type without the CPU name settles has_hardware at once. Because this is a
        // substring search, any type text that contains the name counts as a processor device.
        if (type.find("PHYSICAL_DEVICE_TYPE_CPU") == std::string_view::npos)
            return VulkanDeviceKinds::has_hardware;
        any = true;
    }
    return any ? VulkanDeviceKinds::cpu_only : VulkanDeviceKinds::unknown;
}

} // namespace qm::upscaler
