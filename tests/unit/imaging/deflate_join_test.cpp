// Joining libdeflate's complete streams into one: the block walk against
// zlib's own view of where blocks start (inflate with Z_BLOCK), and joined
// pieces against zlib's inflate of the whole, at every libdeflate level, on
// inputs that give stored, fixed and dynamic blocks and every bit position of
// a stream's end within its last byte.
#include "imaging/deflate_join.hpp"

#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace qm::imaging::detail {
namespace {

std::vector<std::uint8_t> deflate_with(int level, const std::vector<std::uint8_t>& input) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    EXPECT_NE(c, nullptr);
    std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c, input.size()));
    out.resize(libdeflate_deflate_compress(c, input.data(), input.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// Kinds of input: noise (stored blocks), short text (fixed codes), smooth
// filtered rows (dynamic codes), long runs.
std::vector<std::uint8_t> sample_input(int kind, std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        switch (kind) {
        case 0:
            bytes[i] = static_cast<std::uint8_t>(random());
            break;
        case 1:
            bytes[i] = static_cast<std::uint8_t>("the quick brown fox "[i % 20]);
            break;
        case 2:
            bytes[i] = static_cast<std::uint8_t>((i % 300) / 7 + random() % 3);
            break;
        default:
            bytes[i] = static_cast<std::uint8_t>(i / 5000);
            break;
        }
    }
    return bytes;
}

// zlib's inflate stops at every block boundary under Z_BLOCK: after a block's
// end-of-block code data_type has bit 7 set (bit 6 too when that block was
// the last), and its low bits count the unread bits of the last byte taken.
// Every block boundary zlib reports, as bit positions of the next header.
std::vector<std::uint64_t> block_starts_by_zlib(const std::vector<std::uint8_t>& stream,
                                                std::size_t out_size) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::vector<std::uint8_t> out(out_size + 1);
    z.next_in = const_cast<std::uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    std::vector<std::uint64_t> starts{0};
    for (;;) {
        const int code = inflate(&z, Z_BLOCK);
        EXPECT_GE(code, 0);
        if (code == Z_STREAM_END || code < 0)
            break;
        // After a block's end-of-block code: the next header starts here.
        if ((z.data_type & 128) && !(z.data_type & 64)) {
            const std::uint64_t consumed = stream.size() - z.avail_in;
            starts.push_back(consumed * 8 - static_cast<std::uint64_t>(z.data_type & 7));
        }
    }
    inflateEnd(&z);
    return starts;
}

TEST(DeflateJoin, TheWalkFindsTheBlockZlibCallsLast) {
    for (int level = 0; level <= 12; ++level)
        for (int kind = 0; kind < 4; ++kind)
            for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{700000}}) {
                SCOPED_TRACE("level " + std::to_string(level) + " kind " + std::to_string(kind) +
                             " size " + std::to_string(size));
                const auto input =
                    sample_input(kind, size, static_cast<std::uint32_t>(size + kind));
                const auto stream = deflate_with(level, input);
                const auto layout = walk_deflate_stream(stream);
                ASSERT_TRUE(layout.has_value());
                const auto starts = block_starts_by_zlib(stream, input.size());
                EXPECT_EQ(layout->last_block_bit, starts.back());
                EXPECT_EQ((layout->end_bit + 7) / 8, stream.size());
            }
}

TEST(DeflateJoin, JoinedPiecesInflateAsOneStream) {
    std::set<unsigned> end_positions;
    std::uint32_t seed = 1;
    for (int level : {0, 1, 3, 5, 6, 9, 12}) {
        std::vector<std::uint8_t> joined, whole;
        for (int piece = 0; piece < 24; ++piece) {
            const auto input = sample_input(piece % 4, 200 + (seed * 7919) % 90000, seed);
            ++seed;
            auto stream = deflate_with(level, input);
            const bool last = piece == 23;
            if (!last) {
                const auto layout = walk_deflate_stream(stream);
                ASSERT_TRUE(layout.has_value());
                end_positions.insert(static_cast<unsigned>(layout->end_bit % 8));
                ASSERT_TRUE(make_joinable(stream));
                // A sync-flush marker ends the piece.
                ASSERT_GE(stream.size(), 4u);
                EXPECT_EQ(stream[stream.size() - 1], 0xff);
                EXPECT_EQ(stream[stream.size() - 2], 0xff);
            }
            joined.insert(joined.end(), stream.begin(), stream.end());
            whole.insert(whole.end(), input.begin(), input.end());
        }
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        std::vector<std::uint8_t> out(whole.size() + 16);
        z.next_in = joined.data();
        z.avail_in = static_cast<uInt>(joined.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << "level " << level;
        EXPECT_EQ(z.avail_in, 0u) << "level " << level;
        out.resize(z.total_out);
        inflateEnd(&z);
        EXPECT_TRUE(out == whole) << "level " << level;
    }
    // Streams ended at every bit of their last byte, so every way of
    // placing the marker was taken.
    EXPECT_EQ(end_positions.size(), 8u);
}

TEST(DeflateJoin, MalformedStreamsAreRefusedAndLeftAlone) {
    const auto input = sample_input(2, 50000, 3);
    const auto stream = deflate_with(6, input);
    // Cut short, with a byte after the end, a reserved block type, noise.
    std::vector<std::uint8_t> cut(stream.begin(), stream.end() - 3);
    std::vector<std::uint8_t> longer = stream;
    longer.push_back(0);
    std::vector<std::uint8_t> reserved = {0x07, 0, 0, 0};
    std::vector<std::uint8_t> noise = sample_input(0, 4000, 9);
    noise[0] = 0x05; // a final dynamic block header, followed by noise
    for (auto* bad : {&cut, &longer, &reserved, &noise}) {
        EXPECT_FALSE(walk_deflate_stream(*bad).has_value());
        const auto before = *bad;
        EXPECT_FALSE(make_joinable(*bad));
        EXPECT_TRUE(before == *bad);
    }
    EXPECT_FALSE(walk_deflate_stream({}).has_value());
}

} // namespace
} // namespace qm::imaging::detail
