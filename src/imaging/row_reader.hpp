// An image file's rows, top to bottom, a band at a time: for readers that
// need only a sliding window of an image far larger than they could hold
// (the fit of an enlarged picture into its square). Not thread-safe.
#pragma once

#include "common/result.hpp"
#include "imaging/codec.hpp"
#include "imaging/format.hpp"
#include "imaging/image.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qm::imaging {

// The rows have exactly the pixels decode_file_as gives for the same
// arguments, and opening fails where it fails, with its text. The stored PNG
// of the CPU engine is copied out of the file as it is read, in bounded
// memory; other files are decoded whole first and handed out from memory. A
// stored file that turns out damaged part way is decoded whole from there on,
// so that a damaged file fails (or reads) as decode_file_as would.
class ImageRowReader {
public:
    static Result<ImageRowReader> open(ImageFormat format, const std::string& path,
                                       DecodeTarget target,
                                       std::uint64_t limit = default_decode_limit);

    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }
    ColorType color_type() const { return m_type; } // of the rows handed out
    std::uint32_t rows_read() const { return m_rows_read; }
    // Whether the rows come from the file as it is read (not decoded whole).
    bool streamed() const;

    // The next `count` rows into `out`, each `stride` bytes after the last;
    // refused beyond the last row.
    Result<void> read_rows(std::uint8_t* out, std::size_t stride, std::uint32_t count);

    // Reads and checks whatever follows the rows handed out.
    Result<void> finish();

    // One way of producing rows. read() and finish() answer false when the
    // file is not laid out as this way needs after all, having handed out
    // nothing of the rows asked for.
    class Engine {
    public:
        virtual ~Engine() = default;
        virtual Result<bool> read(std::uint8_t* out, std::size_t stride, std::uint32_t count) = 0;
        virtual Result<bool> finish() = 0;
        virtual bool streamed() const = 0;
    };

    ImageRowReader(ImageRowReader&&) noexcept;
    ImageRowReader& operator=(ImageRowReader&&) noexcept;
    ~ImageRowReader();

private:
    ImageRowReader(ImageFormat format, std::string path, DecodeTarget target, std::uint64_t limit);
    Result<void> decode_whole();

    ImageFormat m_format;
    std::string m_path;
    DecodeTarget m_target;
    std::uint64_t m_limit;
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    ColorType m_type = ColorType::rgb8;
    std::uint32_t m_rows_read = 0;
    std::unique_ptr<Engine> m_engine;
};

namespace detail {

// The stored layout's engine for the PNG at `path`, already past the header
// (its size and colour type set in the out-parameters), or nothing when the
// file is not laid out that way. Errors are those decode_file_as gives for
// the same file before any pixel (unreadable, over the limit).
struct StoredRowsHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorType type = ColorType::rgb8; // of the rows handed out
};
Result<std::unique_ptr<ImageRowReader::Engine>> open_stored_png_rows(const std::string& path,
                                                                     DecodeTarget target,
                                                                     std::uint64_t limit,
                                                                     StoredRowsHeader& header);

} // namespace detail

} // namespace qm::imaging
