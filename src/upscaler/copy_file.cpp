// copy_file over the imaging layer's reader, codecs and AtomicFile. The byte
// copy moves data with copy_file_range (falling back to read/write where the
// kernel refuses it), so large results never pass through user memory.
#include "upscaler/copy_file.hpp"

#include "common/os_error.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/file_io.hpp"
#include "imaging/format.hpp"
#include "upscaler/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <vector>

namespace qm::upscaler {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

Result<void> set_mode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0)
        return make_error(os_error_text(errno));
    return {};
}

// Copies everything from `in` (at its start) to `out`.
Result<void> copy_contents(int in, int out) {
    bool kernel_copy = true;
    std::vector<std::uint8_t> buffer;
    for (;;) {
        if (kernel_copy) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return {};
            if (errno == EINTR)
                continue;
            // Not offered between these two files (other file system types,
            // old kernels): plain reads and writes do the rest.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                errno == EPERM) {
                kernel_copy = false;
                buffer.resize(1u << 20);
                continue;
            }
            return make_error(os_error_text(errno));
        }
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0)
            return {};
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return make_error(os_error_text(errno));
        }
        auto written = imaging::write_all_to_fd(
            out, std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        if (!written)
            return written;
    }
}

Result<void> plain_copy(const std::string& src, const std::string& dst) {
    // O_NONBLOCK: a FIFO given as the source must be refused, not waited on.
    const int raw = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (raw < 0)
        return make_error(os_error_text(errno));
    const imaging::UniqueFd in{imaging::FdDeleter::pointer{raw}};
    const int in_fd = in.get().fd;
    struct stat source {};
    if (::fstat(in_fd, &source) != 0)
        return make_error(os_error_text(errno));
    if (!S_ISREG(source.st_mode))
        return make_error(not_regular_source_message);
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) & ~O_NONBLOCK);

    auto file = imaging::AtomicFile::create(dst);
    if (!file)
        return make_error(file.error());
    // A new file takes the source's permission bits; a replaced one keeps
    // its own, as AtomicFile carried them over.
    if (!file->replaces_existing()) {
        if (auto moded = set_mode(file->fd(), source.st_mode & 07777); !moded)
            return moded;
    }
    if (auto copied = copy_contents(in_fd, file->fd()); !copied)
        return copied;
    return file->commit();
}

Result<void> reencode_as_jpeg(const std::string& src, const std::string& dst) {
    // The file is opened before its name is judged, so a missing source
    // reports the operating system's error whatever its extension.
    auto bytes = imaging::read_whole_file(src);
    if (!bytes)
        return make_error(bytes.error());
    const auto format = imaging::format_from_extension(src);
    if (!format)
        return make_error(imaging::unknown_format_message);

    std::vector<std::uint8_t> jpeg;
    {
        // Scoped so the decoded image and its RGB copy are freed before the
        // write: only the encoded bytes are held while the file is written.
        auto decoded = imaging::decode_image_as(*format, *bytes, imaging::default_decode_limit);
        bytes->clear();
        bytes->shrink_to_fit();
        if (!decoded)
            return make_error(decoded.error());
        auto rgb = imaging::to_rgb8(*decoded);
        if (!rgb)
            return make_error(rgb.error());
        decoded = imaging::Image{};
        auto encoded = imaging::encode_jpeg(*rgb, save_jpeg_quality);
        if (!encoded)
            return make_error(encoded.error());
        jpeg = std::move(encoded).value();
    }

    // A replaced file keeps its permission bits (AtomicFile carries them
    // over); a new one gets 0666 less the file-creation mask.
    auto file = imaging::AtomicFile::create(dst);
    if (!file)
        return make_error(file.error());
    if (auto written = file->write_all(jpeg); !written)
        return written;
    return file->commit();
}

} // namespace

bool is_jpeg_destination(std::string_view dst) {
    return ends_with(dst, ".jpg") || ends_with(dst, ".jpeg");
}

Result<void> copy_file(const std::string& src, const std::string& dst) {
    for (const std::string* path : {&src, &dst})
        if (auto refused = refuse_nul_in_path(*path); !refused)
            return refused;
    // The destination is the source itself (by any name): its bytes already
    // are the copy, and re-encoding or copying them over themselves could
    // only lose something (the JPEG's metadata, or everything on a failure).
    struct stat source {
    }, target{};
    if (::stat(src.c_str(), &source) == 0 && S_ISREG(source.st_mode) &&
        ::stat(dst.c_str(), &target) == 0 && target.st_dev == source.st_dev &&
        target.st_ino == source.st_ino)
        return {};
    if (is_jpeg_destination(dst))
        return reencode_as_jpeg(src, dst);
    return plain_copy(src, dst);
}

} // namespace qm::upscaler
