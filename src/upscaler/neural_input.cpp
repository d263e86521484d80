// The upright sRGB copy for the neural program: decoded as the CPU path
// decodes (orientation and profile applied), written uncompressed under a
// name of its own (mkstemps), removed when the job is done with it.
#include "upscaler/neural_input.hpp"

#include "common/os_error.hpp"
#include "imaging/codec.hpp"
#include "imaging/color_profile.hpp"
#include "imaging/embedded_metadata.hpp"
#include "imaging/file_io.hpp"
#include "imaging/format.hpp"
#include "imaging/temp_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm::upscaler {

namespace {

constexpr const char* prepare_failed = "Eingabe aufbereiten fehlgeschlagen: ";

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

Result<NeuralInput> NeuralInput::prepare(const std::string& input_path,
                                         const std::string& intermediate_path) {
    Result<imaging::Image> shown = make_error("");
    {
        auto bytes = imaging::read_whole_file(input_path);
        if (!bytes)
            return make_error(prepare_failed + bytes.error());
        const auto format = imaging::format_from_bytes(*bytes);
        if (!format)
            return NeuralInput(input_path, false);
        const auto metadata = imaging::read_embedded_metadata(*format, *bytes);
        if (metadata.orientation == imaging::Orientation::upright &&
            imaging::describes_srgb(metadata.icc_profile))
            return NeuralInput(input_path, false);
        shown = imaging::decode_image_as(*format, *bytes);
    } // the file's bytes go before the copy is written
    if (!shown)
        return make_error(prepare_failed + shown.error());

    // The copy is held under the owner lock of imaging/temp_files.hpp while
    // the job runs, so that a later run removes it if this one is killed,
    // and never while it lives. A copy a concurrent clean-up took away
    // between its creation and the lock gets a new name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = folder_of(intermediate_path) + "/qm_upright_XXXXXX.png";
        std::vector<char> writable(name.begin(), name.end());
        writable.push_back('\0');
        const int fd = ::mkstemps(writable.data(), 4);
        if (fd < 0)
            return make_error(prepare_failed + os_error_text(errno));
        struct stat by_fd {
        }, by_name{};
        if (!imaging::lock_as_owner(fd) || ::fstat(fd, &by_fd) != 0 ||
            ::stat(writable.data(), &by_name) != 0 || by_fd.st_ino != by_name.st_ino ||
            by_fd.st_dev != by_name.st_dev) {
            ::close(fd);
            continue;
        }
        // removes the file on every way out from here
        NeuralInput copy(
            writable.data(), true,
            imaging::UniqueFd{imaging::FdDeleter::pointer{::fcntl(fd, F_DUPFD_CLOEXEC, 0)}});
        auto written = imaging::encode_png(*shown, fd, imaging::PngCompression::stored);
        const int closed = ::close(fd);
        if (!written)
            return make_error(prepare_failed + written.error());
        if (closed != 0)
            return make_error(prepare_failed + os_error_text(errno));
        return copy;
    }
    return make_error(prepare_failed + os_error_text(EEXIST));
}

NeuralInput::NeuralInput(NeuralInput&& other) noexcept
    : m_path(std::move(other.m_path)), m_is_copy(other.m_is_copy), m_lock(std::move(other.m_lock)) {
    other.m_is_copy = false;
}

NeuralInput::~NeuralInput() {
    if (m_is_copy)
        ::unlink(m_path.c_str());
}

} // namespace qm::upscaler
