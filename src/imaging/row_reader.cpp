// ImageRowReader: the stored PNG layout streamed from the file, anything else
// decoded whole and handed out from memory.
#include "imaging/row_reader.hpp"

#include <cstring>
#include <utility>

namespace qm::imaging {
namespace {

class WholeImage final : public ImageRowReader::Engine {
public:
    WholeImage(Image image, std::uint32_t next_row) : m_image(std::move(image)), m_next(next_row) {}

    // Copies `count` rows of row_bytes() each into `out`, `stride` apart, starting at m_next, and
    // always answers true because the rows are already in memory; read_rows has already checked
    // that they exist.
    Result<bool> read(std::uint8_t* out, std::size_t stride, std::uint32_t count) override {
        for (std::uint32_t r = 0; r < count; ++r)
            std::memcpy(out + r * stride, m_image.row(m_next + r), m_image.row_bytes());
        m_next += count;
        return true;
    }
    Result<bool> finish() override { return true; }
    bool streamed() const override { return false; }

private:
    Image m_image;
    std::uint32_t m_next;
};

} // namespace

ImageRowReader::ImageRowReader(ImageFormat format, std::string path, DecodeTarget target,
                               std::uint64_t limit)
    : m_format(format), m_path(std::move(path)), m_target(target), m_limit(limit) {}
ImageRowReader::ImageRowReader(ImageRowReader&&) noexcept = default;
ImageRowReader& ImageRowReader::operator=(ImageRowReader&&) noexcept = default;
ImageRowReader::~ImageRowReader() = default;

Result<ImageRowReader> ImageRowReader::open(ImageFormat format, const std::string& path,
                                            DecodeTarget target, std::uint64_t limit) {
    // The reader stays at zero size and with no engine until either the stored engine or a whole
    // decode fills them in.
    ImageRowReader reader(format, path, target, limit);
    if (format == ImageFormat::png) {
        detail::StoredRowsHeader header;
        auto stored = detail::open_stored_png_rows(path, target, limit, header);
        if (!stored)
            return make_error(stored.error());
        // Success with a null engine means the PNG is not in the stored layout, so it falls
        // through to a whole decode.
        if (*stored) {
            reader.m_engine = std::move(*stored);
            reader.m_width = header.width;
            reader.m_height = header.height;
            reader.m_type = header.type;
            return reader;
        }
    }
    if (auto decoded = reader.decode_whole(); !decoded)
        return make_error(decoded.error());
    return reader;
}

// The whole file through decode_file_as, handing out the rows not yet read.
Result<void> ImageRowReader::decode_whole() {
    auto image = decode_file_as(m_format, m_path, m_target, m_limit);
    if (!image)
        return make_error(image.error());
    // Once an engine has handed out rows, the decoded image must agree with the header it
    // reported, or the remaining rows would not continue the ones already given.
    if (m_engine &&
        (image->width() != m_width || image->height() != m_height || image->color_type() != m_type))
        return make_error("The image file changed while it was read");
    m_width = image->width();
    m_height = image->height();
    m_type = image->color_type();
    // The rows resume at m_rows_read, so after 100 streamed rows the next read copies row 100 of
    // the decoded image.
    m_engine = std::make_unique<WholeImage>(std::move(*image), m_rows_read);
    return {};
}

bool ImageRowReader::streamed() const {
    return m_engine && m_engine->streamed();
}

Result<void> ImageRowReader::read_rows(std::uint8_t* out, std::size_t stride, std::uint32_t count) {
    // Subtracting instead of adding avoids wrap-around, since m_rows_read never exceeds m_height;
    // with height 10 and 8 read, a count of 3 is refused.
    if (count > m_height - m_rows_read)
        return make_error("Rows " + std::to_string(m_rows_read) + " to " +
                          std::to_string(std::uint64_t{m_rows_read} + count) +
                          " are outside an image of height " + std::to_string(m_height));
    auto got = m_engine->read(out, stride, count);
    if (!got)
        return make_error(got.error());
    // False means the engine handed out none of these rows, so the same request is repeated on the
    // whole-decode engine.
    if (!*got) {
        if (auto decoded = decode_whole(); !decoded)
            return decoded;
        got = m_engine->read(out, stride, count);
        if (!got)
            return make_error(got.error());
    }
    // The count grows only after a successful read, which keeps the resume point in decode_whole
    // accurate.
    m_rows_read += count;
    return {};
}

Result<void> ImageRowReader::finish() {
    auto done = m_engine->finish();
    if (!done)
        return make_error(done.error());
    // A stored file whose tail is not laid out as expected is checked by a whole decode instead.
    if (!*done)
        return decode_whole();
    return {};
}

} // namespace qm::imaging
