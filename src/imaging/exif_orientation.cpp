// A minimal TIFF reader: the header, then the entries of IFD0 that lie
// wholly inside the bytes, looking for tag 0x0112 (Orientation, SHORT).
#include "imaging/exif_orientation.hpp"

#include <algorithm>
#include <cstring>

namespace qm::imaging {

namespace {

constexpr std::uint16_t orientation_tag = 0x0112;
constexpr std::uint16_t type_short = 3;
constexpr std::size_t entry_bytes = 12;

class TiffBytes {
public:
    TiffBytes(std::span<const std::uint8_t> bytes, bool big_endian)
        : m_bytes(bytes), m_big_endian(big_endian) {}

    bool has(std::size_t offset, std::size_t length) const {
        return offset <= m_bytes.size() && length <= m_bytes.size() - offset;
    }
    // Callers check has(offset, 2 or 4) first.
    std::uint16_t u16(std::size_t offset) const {
        const std::uint8_t* p = m_bytes.data() + offset;
        return m_big_endian ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
                            : static_cast<std::uint16_t>((p[1] << 8) | p[0]);
    }
    std::uint32_t u32(std::size_t offset) const {
        const std::uint32_t hi = u16(offset + (m_big_endian ? 0 : 2));
        const std::uint32_t lo = u16(offset + (m_big_endian ? 2 : 0));
        return (hi << 16) | lo;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    bool m_big_endian;
};

} // namespace

Orientation read_exif_orientation(std::span<const std::uint8_t> exif) {
    static constexpr std::uint8_t exif_prefix[] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size() >= sizeof exif_prefix &&
        std::memcmp(exif.data(), exif_prefix, sizeof exif_prefix) == 0)
        exif = exif.subspan(sizeof exif_prefix);
    if (exif.size() < 8)
        return Orientation::upright;

    bool big_endian = false;
    if (exif[0] == 'I' && exif[1] == 'I')
        big_endian = false;
    else if (exif[0] == 'M' && exif[1] == 'M')
        big_endian = true;
    else
        return Orientation::upright;
    const TiffBytes tiff(exif, big_endian);
    if (tiff.u16(2) != 42)
        return Orientation::upright;

    const std::size_t ifd = tiff.u32(4);
    if (!tiff.has(ifd, 2))
        return Orientation::upright;
    // A count larger than the bytes can hold is cut to the entries present:
    // the tag is found if it is there, and nothing past the end is read.
    const std::size_t present = (exif.size() - ifd - 2) / entry_bytes;
    const std::size_t entries = std::min<std::size_t>(tiff.u16(ifd), present);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2 + i * entry_bytes;
        if (tiff.u16(entry) != orientation_tag)
            continue;
        // SHORT, count 1: the value sits in the first two bytes of the value field.
        if (tiff.u16(entry + 2) != type_short || tiff.u32(entry + 4) < 1)
            return Orientation::upright;
        const std::uint16_t value = tiff.u16(entry + 8);
        if (value < 1 || value > 8)
            return Orientation::upright;
        return static_cast<Orientation>(value);
    }
    return Orientation::upright;
}

} // namespace qm::imaging
