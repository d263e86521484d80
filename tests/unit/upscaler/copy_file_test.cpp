// copy_file against real files and the real codecs: the byte copy with its
// permission bits, the JPEG re-encode at 95 (compared byte for byte with the
// shared encoder's own output for the same pixels), the exact error texts,
// and the two guarantees beyond the plain behaviour: the source given as its
// own destination is never lost, and a failed re-encode leaves whatever was
// at the destination untouched and no partial file.
#include "upscaler/copy_file.hpp"

#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "stand-ins/stand_in.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qm::upscaler {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A flat-coloured RGBA picture whose alpha is 0 everywhere: dropping alpha
// without blending keeps the colour; blending against black would not.
imaging::Image transparent_orange(std::uint32_t width, std::uint32_t height) {
    auto image = imaging::Image::create(width, height, imaging::ColorType::rgba8);
    EXPECT_TRUE(image.ok());
    auto pixels = image->bytes();
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 230;
        pixels[i + 1] = 120;
        pixels[i + 2] = 30;
        pixels[i + 3] = 0;
    }
    return std::move(image).value();
}

void write_png(const std::string& path, const imaging::Image& image) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const auto written = imaging::encode_png(image, fd, imaging::PngCompression::default_level);
    ::close(fd);
    ASSERT_TRUE(written.ok()) << written.error();
}

void write_jpeg(const std::string& path, const imaging::Image& image, int quality) {
    auto rgb = imaging::to_rgb8(image);
    ASSERT_TRUE(rgb.ok());
    auto jpeg = imaging::encode_jpeg(*rgb, quality);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    write_file(path, std::string(jpeg->begin(), jpeg->end()));
}

// What the destination must hold after a re-encode of `src`: the shared
// encoder's output at 95 for the decoded pixels without alpha.
std::string expected_jpeg_of(const std::string& src, imaging::ImageFormat format) {
    const std::string bytes = read_file(src);
    auto decoded = imaging::decode_image_as(format, bytes_of(bytes));
    EXPECT_TRUE(decoded.ok());
    auto rgb = imaging::to_rgb8(*decoded);
    EXPECT_TRUE(rgb.ok());
    auto jpeg = imaging::encode_jpeg(*rgb, save_jpeg_quality);
    EXPECT_TRUE(jpeg.ok());
    return std::string(jpeg->begin(), jpeg->end());
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(JpegDestination, OnlyLowerCaseJpgAndJpegEndings) {
    EXPECT_TRUE(is_jpeg_destination("/a/b.jpg"));
    EXPECT_TRUE(is_jpeg_destination("/a/b.jpeg"));
    EXPECT_TRUE(is_jpeg_destination(".jpg"));
    EXPECT_FALSE(is_jpeg_destination("/a/b.JPG"));
    EXPECT_FALSE(is_jpeg_destination("/a/b.Jpeg"));
    EXPECT_FALSE(is_jpeg_destination("/a/b.png"));
    EXPECT_FALSE(is_jpeg_destination("/a/b.jpg.png"));
    EXPECT_FALSE(is_jpeg_destination("/a/bjpg"));
    EXPECT_FALSE(is_jpeg_destination(""));
}

class CopyFile : public ::testing::Test {
protected:
    TempDir m_dir;
    std::string path(const std::string& name) const { return m_dir / name; }
};

TEST_F(CopyFile, PlainCopyKeepsBytesAndPermissionBitsAndLeavesTheSource) {
    const std::string src = path("result.png");
    write_png(src, transparent_orange(17, 9));
    ::chmod(src.c_str(), 0640);
    const std::string dst = path("saved.png");

    // A new file: the source's bytes and permission bits.
    const auto copied = copy_file(src, dst);
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_EQ(read_file(dst), read_file(src));
    EXPECT_EQ(mode_of(dst), 0640u);
    EXPECT_TRUE(std::filesystem::exists(src));
    EXPECT_EQ(folder_entries(m_dir.path()), (std::vector<std::string>{"result.png", "saved.png"}));

    // A replaced file: the source's bytes, its own permission bits.
    write_file(dst, "an older file that gets replaced");
    ::chmod(dst.c_str(), 0604);
    ASSERT_TRUE(copy_file(src, dst).ok());
    EXPECT_EQ(read_file(dst), read_file(src));
    EXPECT_EQ(mode_of(dst), 0604u);
}

TEST_F(CopyFile, FollowsASymbolicLinkToARegularSource) {
    const std::string target = path("real.bin");
    write_file(target, std::string("\x00\x01\x02 bytes", 9));
    std::filesystem::create_symlink(target, path("link.bin"));
    ASSERT_TRUE(copy_file(path("link.bin"), path("copy.bin")).ok());
    EXPECT_EQ(read_file(path("copy.bin")), read_file(target));
    EXPECT_FALSE(std::filesystem::is_symlink(path("copy.bin")));
}

// Destinations that are not ".jpg"/".jpeg" in lower case get the bytes.
class CopyFileByteCopy : public CopyFile, public ::testing::WithParamInterface<const char*> {};

TEST_P(CopyFileByteCopy, CopiesThePngUnchanged) {
    const std::string src = path("result.png");
    write_png(src, transparent_orange(8, 8));
    const std::string dst = path(std::string("saved") + GetParam());
    ASSERT_TRUE(copy_file(src, dst).ok());
    EXPECT_EQ(read_file(dst), read_file(src));
}

INSTANTIATE_TEST_SUITE_P(Endings, CopyFileByteCopy,
                         ::testing::Values(".JPG", ".JPEG", ".Jpg", ".png", ".webp", ""));

struct ReencodeCase {
    const char* source_name;
    const char* destination_name;
};

class CopyFileReencode : public CopyFile, public ::testing::WithParamInterface<ReencodeCase> {};

TEST_P(CopyFileReencode, WritesTheSharedEncodersJpegAt95WithoutAlpha) {
    const std::string src = path(GetParam().source_name);
    const auto format = imaging::format_from_extension(src);
    ASSERT_TRUE(format.has_value());
    if (*format == imaging::ImageFormat::png)
        write_png(src, transparent_orange(33, 21));
    else
        write_jpeg(src, transparent_orange(33, 21), 60); // another quality on purpose
    const std::string dst = path(GetParam().destination_name);

    const auto copied = copy_file(src, dst);
    ASSERT_TRUE(copied.ok()) << copied.error();
    const std::string written = read_file(dst);
    EXPECT_EQ(written, expected_jpeg_of(src, *format));

    auto decoded = imaging::decode_image(bytes_of(written));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(imaging::format_from_bytes(bytes_of(written)), imaging::ImageFormat::jpeg);
    EXPECT_EQ(decoded->color_type(), imaging::ColorType::rgb8);
    EXPECT_EQ(decoded->width(), 33u);
    EXPECT_EQ(decoded->height(), 21u);
    // Alpha 0 was dropped, not blended: the orange is still there.
    const auto* first = decoded->row(10);
    EXPECT_NEAR(first[0], 230, 4);
    EXPECT_NEAR(first[1], 120, 4);
    EXPECT_NEAR(first[2], 30, 4);
    EXPECT_TRUE(std::filesystem::exists(src));
}

INSTANTIATE_TEST_SUITE_P(Sources, CopyFileReencode,
                         ::testing::Values(ReencodeCase{"result.png", "saved.jpg"},
                                           ReencodeCase{"result.png", "saved.jpeg"},
                                           ReencodeCase{"result.jpg", "saved.jpeg"},
                                           ReencodeCase{"result.JPG", "saved.jpg"}));

TEST_F(CopyFile, ReplacedJpegKeepsTheOldFilesPermissionBits) {
    const std::string src = path("result.png");
    write_png(src, transparent_orange(4, 4));
    const std::string dst = path("saved.jpg");
    write_file(dst, "old");
    ::chmod(dst.c_str(), 0600);
    ASSERT_TRUE(copy_file(src, dst).ok());
    EXPECT_EQ(mode_of(dst), 0600u);
}

TEST_F(CopyFile, NewJpegGetsTheCreationModeLessTheMask) {
    const std::string src = path("result.png");
    write_png(src, transparent_orange(4, 4));
    const mode_t old_mask = ::umask(022);
    const auto copied = copy_file(src, path("saved.jpg"));
    ::umask(old_mask);
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(mode_of(path("saved.jpg")), 0644u);
}

struct FailureCase {
    const char* name;
    const char* source;      // created as a small PNG unless "missing" or "folder"
    const char* destination; // relative to the test folder
    const char* expected;
};

class CopyFileFailure : public CopyFile, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CopyFileFailure, AnswersTheExactText) {
    const auto& c = GetParam();
    std::string src = path(c.source);
    if (std::string(c.source) == "folder") {
        std::filesystem::create_directory(src);
    } else if (std::string(c.source) != "missing") {
        write_png(src, transparent_orange(4, 4));
    }
    const auto copied = copy_file(src, path(c.destination));
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error(), c.expected);
    // Nothing was created anywhere.
    EXPECT_FALSE(std::filesystem::exists(path(c.destination)));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CopyFileFailure,
    ::testing::Values(
        FailureCase{"MissingFolderPlain", "a.png", "no/such/folder/a.png",
                    "No such file or directory (os error 2)"},
        FailureCase{"MissingFolderJpeg", "a.png", "no/such/folder/a.jpg",
                    "No such file or directory (os error 2)"},
        FailureCase{"MissingSourcePlain", "missing", "b.png",
                    "No such file or directory (os error 2)"},
        FailureCase{"MissingSourceJpeg", "missing", "b.jpg",
                    "No such file or directory (os error 2)"},
        FailureCase{"UnknownSourceExtension", "result.tmp", "b.jpg",
                    "The image format could not be determined"},
        FailureCase{"SourceWithoutExtension", "result", "b.jpeg",
                    "The image format could not be determined"},
        FailureCase{"FolderAsSource", "folder", "b.png",
                    "the source path is neither a regular file nor a symlink to a regular file"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(CopyFile, AFifoSourceIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = path("pipe.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto copied = copy_file(fifo, path("out.png"));
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error(), not_regular_source_message);
}

TEST_F(CopyFile, SourceAsItsOwnPlainDestinationIsKept) {
    const std::string src = path("result.png");
    write_png(src, transparent_orange(12, 12));
    const std::string before = read_file(src);
    std::filesystem::create_directory(path("sub"));
    std::filesystem::create_hard_link(src, path("sub/hard.png"));

    // The same file by the same name, by another spelling, and by a hard link.
    for (const std::string& dst : {src, path("sub/../result.png"), path("sub/hard.png")}) {
        const auto copied = copy_file(src, dst);
        ASSERT_TRUE(copied.ok()) << dst << ": " << copied.error();
        EXPECT_EQ(read_file(src), before) << dst;
    }
    EXPECT_EQ(folder_entries(m_dir.path()), (std::vector<std::string>{"result.png", "sub"}));
}

TEST_F(CopyFile, SourceAsItsOwnJpegDestinationIsLeftUntouched) {
    const std::string src = path("result.jpg");
    write_jpeg(src, transparent_orange(20, 20), 70);
    const std::string before = read_file(src);
    for (const std::string& dst : {src, path("./result.jpg")}) {
        const auto copied = copy_file(src, dst);
        ASSERT_TRUE(copied.ok()) << copied.error();
        EXPECT_EQ(read_file(src), before) << "re-encoded in place: " << dst;
    }
    EXPECT_EQ(folder_entries(m_dir.path()), (std::vector<std::string>{"result.jpg"}));
}

TEST_F(CopyFile, FailedReencodeKeepsTheEarlierFileAndLeavesNoPartialOne) {
    const std::string src = path("broken.png");
    // A PNG signature followed by garbage: recognised, then undecodable.
    write_file(src, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x42'));
    const std::string dst = path("saved.jpg");
    write_file(dst, "the user's earlier file");

    const auto copied = copy_file(src, dst);
    ASSERT_FALSE(copied.ok());
    EXPECT_FALSE(copied.error().empty());
    EXPECT_EQ(read_file(dst), "the user's earlier file");
    EXPECT_EQ(folder_entries(m_dir.path()), (std::vector<std::string>{"broken.png", "saved.jpg"}));
}

// A PNG whose header promises 20000 × 20000 RGBA pixels (1.6 GB decoded).
std::string oversized_png() {
    auto crc32 = [](const std::string& data) {
        std::uint32_t crc = 0xffffffffu;
        for (unsigned char byte : data) {
            crc ^= byte;
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return crc ^ 0xffffffffu;
    };
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(static_cast<std::uint32_t>(data.size())) + type + data +
               be32(crc32(type + data));
    };
    const std::string ihdr = be32(20000) + be32(20000) + std::string("\x08\x06\x00\x00\x00", 5);
    // A tiny zlib stream (an empty stored block) stands in for the pixels.
    const std::string idat("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) +
           chunk("IEND", "");
}

TEST_F(CopyFile, OversizedImageFailsAsJpegButCopiesAsPng) {
    const std::string src = path("huge.png");
    write_file(src, oversized_png());
    const auto as_jpeg = copy_file(src, path("huge.jpg"));
    ASSERT_FALSE(as_jpeg.ok());
    EXPECT_EQ(as_jpeg.error(), imaging::memory_limit_message);
    EXPECT_FALSE(std::filesystem::exists(path("huge.jpg")));

    ASSERT_TRUE(copy_file(src, path("huge-copy.png")).ok());
    EXPECT_EQ(read_file(path("huge-copy.png")), read_file(src));
}

} // namespace
} // namespace qm::upscaler
