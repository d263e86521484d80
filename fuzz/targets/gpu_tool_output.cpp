// Fuzz target: what the graphics probe reads from `nvidia-smi` and
// `vulkaninfo --summary`, on any bytes, both raw and after the side-program
// runner's own treatment of captured output (lines gathered, invalid UTF-8
// replaced). Properties, beyond not crashing:
//   - trimming gives a piece of the text with no white space at either end;
//   - the first line holds no line feed and is a prefix of the text;
//   - the memory field parser agrees with a plain reference reading;
//   - a parsed GPU name is trimmed and holds no comma and no line break;
//   - the runner's texts are valid UTF-8 and end with a line feed.
#include "fuzz_check.hpp"

#include "common/utf8.hpp"
#include "platform/process_runner.hpp"
#include "upscaler/gpu_tool_output.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace qm::upscaler;

// Reference: one optional "+", then ASCII digits only, value within 64 bits.
std::optional<std::uint64_t> reference_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool is_inside(std::string_view piece, std::string_view whole) {
    return piece.empty() || (piece.data() >= whole.data() &&
                             piece.data() + piece.size() <= whole.data() + whole.size());
}

void check_text(std::string_view text, bool valid_utf8) {
    const std::string_view trimmed = trim_unicode_space(text);
    QM_FUZZ_CHECK(is_inside(trimmed, text), "");
    if (valid_utf8)
        QM_FUZZ_CHECK(trim_unicode_space(trimmed) == trimmed, "trimming twice changes the text");
    if (valid_utf8 && !trimmed.empty()) {
        // Plain ASCII white space cannot survive at either end.
        const std::string_view ascii_space = "\t\n\v\f\r ";
        QM_FUZZ_CHECK(ascii_space.find(trimmed.front()) == std::string_view::npos, "");
        QM_FUZZ_CHECK(ascii_space.find(trimmed.back()) == std::string_view::npos, "");
    }

    const std::string_view line = first_line(text);
    QM_FUZZ_CHECK(line.find('\n') == std::string_view::npos && text.substr(0, line.size()) == line,
                  "");

    QM_FUZZ_CHECK(parse_u64_decimal(text) == reference_u64(text), std::string(text));

    if (const auto gpu = parse_nvidia_query_output(text)) {
        QM_FUZZ_CHECK(gpu->name.find(',') == std::string::npos, gpu->name);
        QM_FUZZ_CHECK(gpu->name.find('\n') == std::string::npos, gpu->name);
        if (valid_utf8)
            QM_FUZZ_CHECK(trim_unicode_space(gpu->name) == gpu->name, gpu->name);
    } else {
        QM_FUZZ_CHECK(trim_unicode_space(first_line(text)).empty(),
                      "a non-blank first line was refused");
    }

    const auto kinds = classify_vulkan_devices(text);
    if (text.find("deviceType") == std::string_view::npos)
        QM_FUZZ_CHECK(kinds == VulkanDeviceKinds::unknown, "");
}

} // namespace

QM_FUZZ_ENTRY(gpu_tool_output)(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    check_text(raw, false);

    const std::string gathered = qm::platform::gather_lines(raw);
    const std::string valid = qm::valid_utf8(raw);
    QM_FUZZ_CHECK(qm::valid_utf8(valid) == valid, "replacement is not idempotent");
    QM_FUZZ_CHECK(qm::valid_utf8(gathered) == gathered, "gathered text is not UTF-8");
    if (!gathered.empty())
        QM_FUZZ_CHECK(gathered.back() == '\n', "");
    if (raw.find('\n') == std::string_view::npos && raw.find('\r') == std::string_view::npos &&
        !raw.empty())
        QM_FUZZ_CHECK(gathered == valid + "\n", "");
    check_text(valid, true);
    check_text(gathered, true);
    return 0;
}
