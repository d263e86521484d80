// A stored PNG written a band of rows at a time: the CPU engine's
// intermediate, written while the enlarged rows are being made, so that the
// enlarged image is never held whole. Memory is one fixed buffer, whatever
// the image's size.
#pragma once

#include "common/result.hpp"
#include "imaging/codec.hpp"
#include "imaging/image.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qm::imaging {

// The stored PNG of encode_png(…, PngCompression::stored), byte for byte, from
// rows handed in order. Its layout depends only on the size and colour type,
// so every block and chunk length is known before the first row. Not
// thread-safe; the caller owns `fd` and closes it (checked).
class StoredPngWriter {
public:
    // Writes the signature and the header. A side of 0 is refused.
    static Result<StoredPngWriter> begin(int fd, std::uint32_t width, std::uint32_t height,
                                         ColorType type);

    // The next `count` rows, the first at `rows`, each `stride` bytes after
    // the last, in the image's colour type (16-bit samples native-endian).
    // More rows than the image has are refused.
    Result<void> write_rows(const std::uint8_t* rows, std::size_t stride, std::uint32_t count);

    // After the last row: the zlib trailer and IEND. Fails when rows are missing.
    Result<void> finish();

    std::uint32_t rows_written() const;

    StoredPngWriter(StoredPngWriter&&) noexcept;
    StoredPngWriter& operator=(StoredPngWriter&&) noexcept;
    ~StoredPngWriter();

private:
    struct State;
    explicit StoredPngWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace qm::imaging
