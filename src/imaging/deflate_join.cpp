// The block walk: a deflate decoder that keeps no output. Each Huffman code is
// decoded through one table indexed by the next max-length bits (codes are
// stored bit-reversed, as deflate sends them), lengths and distances skip
// their extra bits, and the end-of-block code ends the block.
#include "imaging/deflate_join.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qm::imaging::detail {
namespace {

constexpr unsigned max_code_bits = 15;

// Reads bits least significant first. Past the end it reads zeros and
// remembers that it did; the caller checks position() against the size.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::uint32_t peek(unsigned n) {
        refill();
        return static_cast<std::uint32_t>(m_buffer & ((std::uint64_t{1} << n) - 1));
    }
    void drop(unsigned n) {
        m_buffer >>= n;
        m_count -= n;
    }
    std::uint32_t take(unsigned n) {
        const std::uint32_t v = peek(n);
        drop(n);
        return v;
    }
    std::uint64_t position() const { return m_next * 8 - m_count; }
    void align_to_byte() { drop(m_count % 8); }
    bool overrun() const { return position() > m_bytes.size() * 8; }
    // Skips whole bytes after an alignment.
    void skip_bytes(std::uint64_t n) {
        const std::uint64_t target = position() + n * 8;
        m_buffer = 0;
        m_count = 0;
        m_next = static_cast<std::size_t>(std::min<std::uint64_t>(target / 8, m_bytes.size() + 8));
        if (target / 8 > m_bytes.size())
            m_next = m_bytes.size() + 1; // remembered as an overrun
    }

private:
    void refill() {
        while (m_count <= 56) {
            const std::uint64_t byte = m_next < m_bytes.size() ? m_bytes[m_next] : 0;
            m_buffer |= byte << m_count;
            m_count += 8;
            ++m_next;
        }
    }

    std::span<const std::uint8_t> m_bytes;
    std::size_t m_next = 0; // next byte to load
    std::uint64_t m_buffer = 0;
    unsigned m_count = 0; // valid bits in m_buffer
};

// A decoding table: entry = symbol << 4 | code length; length 0 marks a bit
// pattern no code starts with.
class HuffmanTable {
public:
    // Canonical codes from the lengths (0 = unused). False for an
    // over-subscribed set of lengths.
    bool build(const std::uint8_t* lengths, unsigned count) {
        std::array<unsigned, max_code_bits + 1> per_length{};
        m_bits = 0;
        for (unsigned s = 0; s < count; ++s) {
            ++per_length[lengths[s]];
            m_bits = std::max<unsigned>(m_bits, lengths[s]);
        }
        per_length[0] = 0;
        if (m_bits == 0)
            m_bits = 1; // no code at all: every pattern is invalid
        int left = 1;
        for (unsigned len = 1; len <= max_code_bits; ++len) {
            left = left * 2 - static_cast<int>(per_length[len]);
            if (left < 0)
                return false;
        }
        std::array<unsigned, max_code_bits + 2> next{};
        for (unsigned len = 1; len <= max_code_bits; ++len)
            next[len + 1] = (next[len] + per_length[len]) << 1;
        m_entries.assign(std::size_t{1} << m_bits, 0);
        for (unsigned s = 0; s < count; ++s) {
            const unsigned len = lengths[s];
            if (len == 0)
                continue;
            const unsigned code = next[len]++;
            unsigned reversed = 0;
            for (unsigned b = 0; b < len; ++b)
                reversed |= ((code >> b) & 1u) << (len - 1 - b);
            const auto entry = static_cast<std::uint16_t>(s << 4 | len);
            for (std::size_t i = reversed; i < m_entries.size(); i += std::size_t{1} << len)
                m_entries[i] = entry;
        }
        return true;
    }

    // The next symbol, or -1 for a pattern no code starts with.
    int decode(BitReader& in) const {
        const std::uint16_t entry = m_entries[in.peek(m_bits)];
        const unsigned len = entry & 15u;
        if (len == 0)
            return -1;
        in.drop(len);
        return entry >> 4;
    }

private:
    std::vector<std::uint16_t> m_entries;
    unsigned m_bits = 1;
};

constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> distance_extra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Symbols up to the end-of-block code.
bool skip_codes(BitReader& in, const HuffmanTable& literals, const HuffmanTable& distances) {
    for (;;) {
        const int symbol = literals.decode(in);
        if (symbol < 0 || symbol > 285 || in.overrun())
            return false;
        if (symbol < 256)
            continue;
        if (symbol == 256)
            return true;
        in.drop(length_extra[static_cast<std::size_t>(symbol - 257)]);
        const int distance = distances.decode(in);
        if (distance < 0 || distance > 29)
            return false;
        in.drop(distance_extra[static_cast<std::size_t>(distance)]);
    }
}

bool fixed_tables(HuffmanTable& literals, HuffmanTable& distances) {
    std::array<std::uint8_t, 288> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    std::array<std::uint8_t, 30> distance_lengths{};
    distance_lengths.fill(5);
    return literals.build(lengths.data(), 288) && distances.build(distance_lengths.data(), 30);
}

bool dynamic_tables(BitReader& in, HuffmanTable& literals, HuffmanTable& distances) {
    const unsigned literal_count = in.take(5) + 257;
    const unsigned distance_count = in.take(5) + 1;
    const unsigned precode_count = in.take(4) + 4;
    if (literal_count > 286 || distance_count > 30)
        return false;
    static constexpr std::array<std::uint8_t, 19> order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::array<std::uint8_t, 19> precode_lengths{};
    for (unsigned i = 0; i < precode_count; ++i)
        precode_lengths[order[i]] = static_cast<std::uint8_t>(in.take(3));
    HuffmanTable precode;
    if (!precode.build(precode_lengths.data(), 19))
        return false;

    std::array<std::uint8_t, 286 + 30> lengths{};
    const unsigned total = literal_count + distance_count;
    for (unsigned i = 0; i < total;) {
        const int symbol = precode.decode(in);
        if (symbol < 0 || in.overrun())
            return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        unsigned repeat = 0;
        std::uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0)
                return false;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (i + repeat > total)
            return false;
        std::fill_n(lengths.begin() + i, repeat, value);
        i += repeat;
    }
    if (lengths[256] == 0)
        return false; // no end-of-block code
    return literals.build(lengths.data(), literal_count) &&
           distances.build(lengths.data() + literal_count, distance_count);
}

} // namespace

std::optional<DeflateLayout> walk_deflate_stream(std::span<const std::uint8_t> stream) {
    BitReader in(stream);
    HuffmanTable literals;
    HuffmanTable distances;
    for (;;) {
        const std::uint64_t header = in.position();
        const bool final = in.take(1) != 0;
        const unsigned type = in.take(2);
        if (type == 0) {
            in.align_to_byte();
            const std::uint32_t length = in.take(16);
            const std::uint32_t complement = in.take(16);
            if ((length ^ 0xffffu) != complement)
                return std::nullopt;
            in.skip_bytes(length);
        } else if (type == 1) {
            if (!fixed_tables(literals, distances) || !skip_codes(in, literals, distances))
                return std::nullopt;
        } else if (type == 2) {
            if (!dynamic_tables(in, literals, distances) || !skip_codes(in, literals, distances))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (in.overrun())
            return std::nullopt;
        if (final) {
            const std::uint64_t end = in.position();
            // Only the padding of the last byte may follow.
            if ((end + 7) / 8 != stream.size())
                return std::nullopt;
            return DeflateLayout{header, end};
        }
    }
}

bool make_joinable(std::vector<std::uint8_t>& stream) {
    const auto layout = walk_deflate_stream(stream);
    if (!layout)
        return false;
    stream[layout->last_block_bit / 8] &=
        static_cast<std::uint8_t>(~(1u << (layout->last_block_bit % 8)));
    // Padding after the end-of-block code is zero: an empty stored block's
    // three header bits (not final, type 00) are zeros too, then the byte
    // boundary and LEN 0000, NLEN ffff.
    const unsigned used = static_cast<unsigned>(layout->end_bit % 8);
    if (used != 0)
        stream.back() &= static_cast<std::uint8_t>((1u << used) - 1);
    if (used == 0 || used > 5)
        stream.push_back(0);
    for (std::uint8_t b : {0x00, 0x00, 0xff, 0xff})
        stream.push_back(b);
    return true;
}

} // namespace qm::imaging::detail
