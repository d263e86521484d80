#include "common/utf8.hpp"

#include <cstdint>

namespace qm {
namespace {

// How the sequence at the start of `bytes` reads: its length when well
// formed (0 otherwise), and the length of the ill-formed part to replace
// (the lead byte plus the continuation bytes that were still right).
struct Sequence {
    std::size_t valid_length = 0;
    std::size_t invalid_length = 1;
};

Sequence read_sequence(std::string_view bytes) {
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    if (b0 < 0x80)
        return {1, 1};
    std::size_t need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            low = 0xA0; // no overlong forms
        if (b0 == 0xED)
            high = 0x9F; // no UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            low = 0x90;
        if (b0 == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return {0, 1};
    }
    std::size_t have = 0;
    while (have < need && 1 + have < bytes.size()) {
        const auto b = static_cast<std::uint8_t>(bytes[1 + have]);
        if (b < (have == 0 ? low : 0x80) || b > (have == 0 ? high : 0xBF))
            break;
        ++have;
    }
    if (have == need)
        return {need + 1, need + 1};
    return {0, have + 1};
}

} // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
    return bytes.empty() ? 0 : read_sequence(bytes).valid_length;
}

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Sequence sequence = read_sequence(bytes);
        if (sequence.valid_length != 0) {
            out.append(bytes.substr(0, sequence.valid_length));
            bytes.remove_prefix(sequence.valid_length);
        } else {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(sequence.invalid_length);
        }
    }
    return out;
}

} // namespace qm
