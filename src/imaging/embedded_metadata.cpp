// The per-format walks that find the EXIF block and the ICC profile. JPEG's
// marker segments are walked here (TurboJPEG 2.1 has no call for either);
// PNG's chunks through libspng, which also inflates iCCP within its chunk
// limits; WebP's through libwebpdemux.
#include "imaging/embedded_metadata.hpp"

#include "imaging/c_handles.hpp"
#include "imaging/codec_internal.hpp"

#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <spng.h>
#include <webp/demux.h>

namespace qm::imaging {

namespace {

// Real profiles are at most a few MiB; this bounds what a hostile file makes
// us hold (libspng's chunk limits bound the PNG side the same way).
constexpr std::size_t max_metadata_bytes = 32u << 20;

std::uint32_t be16(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 8) | p[1];
}

bool starts_with(std::span<const std::uint8_t> data, std::string_view prefix) {
    return data.size() >= prefix.size() &&
           std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

void keep_profile(EmbeddedMetadata& metadata, std::span<const std::uint8_t> profile) {
    if (profile.empty() || profile.size() > max_metadata_bytes)
        return;
    metadata.icc_profile.assign(profile.begin(), profile.end());
}

// ---- JPEG ------------------------------------------------------------------------

// APP2 ICC_PROFILE pieces: "ICC_PROFILE\0", sequence number (from 1), count.
// A profile counts only when every piece from 1 to count is there once.
class IccPieces {
public:
    void add(std::span<const std::uint8_t> segment) {
        constexpr std::string_view tag{"ICC_PROFILE\0", 12};
        if (!starts_with(segment, tag) || segment.size() < tag.size() + 2) {
            return;
        }
        const unsigned number = segment[12];
        const unsigned count = segment[13];
        if (number == 0 || count == 0 || number > count || (m_count != 0 && count != m_count)) {
            m_broken = true;
            return;
        }
        m_count = count;
        auto& slot = m_pieces[number - 1];
        if (!slot.empty()) {
            m_broken = true;
            return;
        }
        slot = segment.subspan(14);
        if (slot.empty())
            m_broken = true;
    }

    void assemble_into(EmbeddedMetadata& metadata) const {
        if (m_broken || m_count == 0)
            return;
        std::size_t total = 0;
        for (unsigned i = 0; i < m_count; ++i) {
            if (m_pieces[i].empty())
                return;
            total += m_pieces[i].size();
        }
        if (total > max_metadata_bytes)
            return;
        metadata.icc_profile.reserve(total);
        for (unsigned i = 0; i < m_count; ++i)
            metadata.icc_profile.insert(metadata.icc_profile.end(), m_pieces[i].begin(),
                                        m_pieces[i].end());
    }

private:
    std::array<std::span<const std::uint8_t>, 255> m_pieces{};
    unsigned m_count = 0;
    bool m_broken = false;
};

void read_jpeg(std::span<const std::uint8_t> bytes, EmbeddedMetadata& metadata) {
    const std::size_t n = bytes.size();
    if (n < 2 || bytes[0] != 0xff || bytes[1] != 0xd8)
        return;
    IccPieces icc;
    bool have_exif = false;
    std::size_t pos = 2;
    for (;;) {
        pos = detail::skip_to_jpeg_marker(bytes, pos);
        if (pos >= n)
            break;
        const std::uint8_t marker = bytes[pos++];
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7))
            continue;
        if (marker == 0xd8 || marker == 0xd9 || marker == 0xda)
            break; // the metadata precedes the first scan
        if (pos + 2 > n)
            break;
        const std::size_t length = be16(&bytes[pos]);
        if (length < 2 || length > n - pos)
            break;
        const auto segment = bytes.subspan(pos + 2, length - 2);
        if (marker == 0xe1 && !have_exif && starts_with(segment, std::string_view("Exif\0\0", 6))) {
            metadata.orientation = read_exif_orientation(segment);
            have_exif = true;
        } else if (marker == 0xe2) {
            icc.add(segment);
        }
        pos += length;
    }
    icc.assemble_into(metadata);
}

// ---- PNG -------------------------------------------------------------------------

void read_png(std::span<const std::uint8_t> bytes, EmbeddedMetadata& metadata) {
    SpngCtxPtr ctx{spng_ctx_new(0)};
    if (!ctx)
        return;
    if (spng_set_chunk_limits(ctx.get(), max_metadata_bytes, 2 * max_metadata_bytes) ||
        spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()))
        return;
    spng_exif exif{};
    if (spng_get_exif(ctx.get(), &exif) == 0 && exif.data)
        metadata.orientation = read_exif_orientation(
            std::span(reinterpret_cast<const std::uint8_t*>(exif.data), exif.length));
    spng_iccp iccp{};
    if (spng_get_iccp(ctx.get(), &iccp) == 0 && iccp.profile)
        keep_profile(metadata, std::span(reinterpret_cast<const std::uint8_t*>(iccp.profile),
                                         iccp.profile_len));
}

// ---- WebP ------------------------------------------------------------------------

struct WebPDemuxerDeleter {
    void operator()(WebPDemuxer* demuxer) const noexcept { WebPDemuxDelete(demuxer); }
};

std::optional<std::span<const std::uint8_t>> webp_chunk(WebPDemuxer* demuxer, const char* fourcc) {
    WebPChunkIterator chunk{};
    if (!WebPDemuxGetChunk(demuxer, fourcc, 1, &chunk))
        return std::nullopt;
    // The chunk's bytes point into the caller's buffer, which outlives this.
    const std::span<const std::uint8_t> data(chunk.chunk.bytes, chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
    return data;
}

void read_webp(std::span<const std::uint8_t> bytes, EmbeddedMetadata& metadata) {
    const WebPData data{bytes.data(), bytes.size()};
    const std::unique_ptr<WebPDemuxer, WebPDemuxerDeleter> demuxer{WebPDemux(&data)};
    if (!demuxer)
        return;
    if (auto exif = webp_chunk(demuxer.get(), "EXIF"))
        metadata.orientation = read_exif_orientation(*exif);
    if (auto icc = webp_chunk(demuxer.get(), "ICCP"))
        keep_profile(metadata, *icc);
}

} // namespace

EmbeddedMetadata read_embedded_metadata(ImageFormat format, std::span<const std::uint8_t> bytes) {
    EmbeddedMetadata metadata;
    try {
        switch (format) {
        case ImageFormat::jpeg:
            read_jpeg(bytes, metadata);
            break;
        case ImageFormat::png:
            read_png(bytes, metadata);
            break;
        case ImageFormat::webp:
            read_webp(bytes, metadata);
            break;
        }
    } catch (const std::bad_alloc&) {
        metadata.icc_profile.clear(); // no memory for the profile: shown as sRGB
    }
    return metadata;
}

} // namespace qm::imaging
