// Joining independently compressed raw deflate streams into one stream, the
// way pigz joins its pieces, for a compressor that can only finish a stream
// (libdeflate has no sync flush): the final block's BFINAL bit is cleared and
// an empty stored block (the sync-flush marker 00 00 ff ff) ends the piece on
// a byte boundary, so that the next piece's blocks may follow.
//
// Where the final block starts is not marked anywhere in a deflate stream: it
// is found by walking every block, decoding the Huffman codes without
// producing output. Any thread. Internal to the imaging layer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::imaging::detail {

struct DeflateLayout {
    std::uint64_t last_block_bit = 0; // where the final block's header starts
    std::uint64_t end_bit = 0;        // just past the final block's end-of-block code
};

// Walks a complete raw deflate stream. Nothing when it is malformed, when its
// blocks run past its end, or when bytes follow its final block.
std::optional<DeflateLayout> walk_deflate_stream(std::span<const std::uint8_t> stream);

// Turns the complete raw deflate stream in `stream` into a non-final piece
// that ends on a byte boundary. False (and `stream` unchanged) when the
// stream is malformed.
bool make_joinable(std::vector<std::uint8_t>& stream);

} // namespace qm::imaging::detail
