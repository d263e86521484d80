// Whole-file reads (regular files only, never blocking on a FIFO), the
// operating-system error texts, and AtomicFile: temporary name in the same
// folder, 0666 before the umask, old file kept unless committed.
#include "imaging/file_io.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qm::imaging {
namespace {

using ::testing::HasSubstr;

// Collects only the file names (not full paths) of the folder's direct entries and sorts them, so
// comparisons with an expected list don't depend on the order the directory iterator yields.
std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads through read_whole_file, the function under test, and records a failure with its error
// text; on failure it returns an empty string so the caller's comparison reports a mismatch
// instead of dereferencing a failed result.
std::string contents(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path.string());
    EXPECT_TRUE(bytes.ok()) << bytes.error();
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Views the text's characters as unsigned bytes without copying, so the span is valid only while
// the viewed text lives; string literals outlive every use here.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ReadWholeFile, ReadsEveryByte) {
    test::TempDir dir;
    // 300,001 is odd, so it is not a multiple of any power-of-two chunk size, and a reader working
    // in fixed chunks must also handle a short final chunk.
    std::vector<std::uint8_t> data(300'001);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    test::write_bytes(dir / "data.bin", data);
    auto read = read_whole_file(dir / "data.bin");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, data);

    // An empty file must succeed with zero bytes, not fail.
    test::write_bytes(dir / "empty.bin", {});
    auto empty = read_whole_file(dir / "empty.bin");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(ReadWholeFile, ReadsFilesThatReportNoSize) {
    // /proc files have st_size 0 but content.
    auto status = read_whole_file("/proc/self/status");
    ASSERT_TRUE(status.ok()) << status.error();
    // A "Name:" line can only be present if reading went on past the reported size of 0.
    EXPECT_THAT(std::string(status->begin(), status->end()), HasSubstr("Name:"));
}

TEST(ReadWholeFile, MissingFileAndDirectoryGiveOsTexts) {
    test::TempDir dir;
    // Error texts are the system message followed by "(os error N)" with the errno value: 2 for a
    // missing path and 21 for a directory, as on Linux.
    EXPECT_EQ(read_whole_file(dir / "nope").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_whole_file(dir.path().string()).error(), "Is a directory (os error 21)");
}

TEST(ReadWholeFile, FifoIsRefusedWithoutWaitingForAWriter) {
    test::TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read runs on another thread because opening a FIFO for reading blocks until a writer
    // appears. The timeout turns a hang into a failure, and fifo is captured by reference, so the
    // future must finish before fifo goes out of scope.
    auto pending = std::async(std::launch::async, [&] { return read_whole_file(fifo); });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Release the blocked reader so that the test ends, then fail.
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        if (writer >= 0)
            ::close(writer);
        FAIL() << "read_whole_file blocked on a FIFO";
    }
    auto result = pending.get();
    ASSERT_FALSE(result.ok());
    // The refusal must name the file type, so a FIFO is rejected up front rather than read.
    EXPECT_THAT(result.error(), HasSubstr("Not a regular file"));
}

TEST(WriteAllToFd, SurvivesShortWritesToAPipe) {
    // A pipe holds 64 KiB: a 3 MiB write goes through in many short writes
    // while the reader drains it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // 3u << 20 is 3,145,728 bytes, many times the pipe's capacity.
    std::vector<std::uint8_t> data(3u << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i % 253);
    std::vector<std::uint8_t> received;
    // The reader drains the pipe until end of file (0) or an error (-1). Without it, the writer
    // would block for good once the pipe is full. received is touched only by this thread until
    // join.
    std::thread reader([&] {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.insert(received.end(), buffer, buffer + n);
        }
    });
    // The write end is closed before join because the reader sees end of file only once every
    // write end is closed; joining first would deadlock.
    auto written = write_all_to_fd(fds[1], data);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    // The assertions come after join, so a failure can't destroy a still-joinable std::thread,
    // which would call std::terminate.
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(received, data);
}

TEST(AtomicFile, CommitPutsTheFileInPlaceWithMode0666LessUmask) {
    test::TempDir dir;
    const std::filesystem::path final_path = dir / "out.png";
    // The umask is process-wide and applies when the file is created, so 027 is in force only
    // around create and restored at once. The expected mode is 0666 with 027 masked out, which is
    // 0640.
    const mode_t old_mask = ::umask(027);
    auto file = AtomicFile::create(final_path.string());
    ::umask(old_mask);
    ASSERT_TRUE(file.ok()) << file.error();

    // While open: nothing beside the destination where the file system
    // offers unnamed files, else one hidden temporary file.
    const auto during = entries(dir.path());
    // Either no entry at all (an unnamed file) or exactly one named temporary file.
    ASSERT_LE(during.size(), 1u);
    if (!during.empty()) {
        // The temporary name is a dot, the destination name, six letters or digits, then ".tmp",
        // all in the destination's folder.
        EXPECT_TRUE(std::regex_match(during[0], std::regex(R"(\.out\.png\.[A-Za-z0-9]{6}\.tmp)")))
            << during[0];
    }

    // Two writes check that write_all appends rather than overwriting.
    ASSERT_TRUE(file->write_all(as_bytes("hello ")).ok());
    ASSERT_TRUE(file->write_all(as_bytes("world")).ok());
    ASSERT_TRUE(file->commit().ok());
    // After commit only the destination remains: the temporary became the file and was not left
    // behind.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.png"});
    EXPECT_EQ(contents(final_path), "hello world");
    struct stat info {};
    ASSERT_EQ(::stat(final_path.c_str(), &info), 0);
    // The 0777 mask drops the file-type bits before comparing with 0640.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(AtomicFile, ReplacesAnExistingFileOnCommit) {
    test::TempDir dir;
    const std::filesystem::path final_path = dir / "out.jpg";
    test::write_bytes(final_path, {'o', 'l', 'd'});
    auto file = AtomicFile::create(final_path.string());
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write_all(as_bytes("new")).ok());
    EXPECT_EQ(contents(final_path), "old"); // untouched until commit
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(contents(final_path), "new");
    // The replaced file leaves no temporary and no backup beside it.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.jpg"});
}

TEST(AtomicFile, WithoutCommitTheOldFileStaysAndTheTemporaryGoes) {
    test::TempDir dir;
    const std::filesystem::path final_path = dir / "out.jpg";
    test::write_bytes(final_path, {'o', 'l', 'd'});
    {
        auto file = AtomicFile::create(final_path.string());
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write_all(as_bytes("half-written")).ok());
        // While open, only the old file plus at most one temporary may be present.
        EXPECT_LE(entries(dir.path()).size(), 2u);
    }
    // Destruction without commit removed the temporary and left the old file as it was.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.jpg"});
    EXPECT_EQ(contents(final_path), "old");
}

TEST(AtomicFile, MovedFromObjectOwnsNothing) {
    test::TempDir dir;
    const std::filesystem::path final_path = dir / "moved.png";
    auto created = AtomicFile::create(final_path.string());
    ASSERT_TRUE(created.ok());
    {
        // The Result in created still holds the moved-from AtomicFile after this move.
        AtomicFile moved(std::move(*created));
        ASSERT_TRUE(moved.write_all(as_bytes("x")).ok());
        ASSERT_TRUE(moved.commit().ok());
    }
    // The moved-from object still lives inside `created` and must not remove
    // or close anything when it goes.
    EXPECT_EQ(contents(final_path), "x");
    // Committing the moved-from object must fail rather than rename anything.
    EXPECT_FALSE(created->commit().ok());
}

TEST(AtomicFile, FailuresAreTextsAndLeaveNoTemporaryFile) {
    test::TempDir dir;
    // A missing parent folder fails in create itself, with the system's ENOENT text.
    auto missing_folder = AtomicFile::create((dir.path() / "no" / "such.png").string());
    ASSERT_FALSE(missing_folder.ok());
    EXPECT_EQ(missing_folder.error(), "No such file or directory (os error 2)");

    // A path ending in a slash has no file name and is refused.
    EXPECT_FALSE(AtomicFile::create(dir / "trailing/").ok());

    // The destination is a folder: refused at once, as opening it for
    // writing is.
    std::filesystem::create_directory(dir / "taken");
    // The folder is not empty, so it cannot simply be replaced by the new file.
    test::write_bytes(dir.path() / "taken" / "inside", {'1'});
    auto folder = AtomicFile::create(dir / "taken");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
    // The refusal came before any temporary file was made in the parent.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});

    // The file is removed between create and commit: the rename still puts
    // the new one in place; the folder removed: a text.
    std::filesystem::create_directory(dir / "gone");
    {
        auto file = AtomicFile::create((dir.path() / "gone" / "f.png").string());
        ASSERT_TRUE(file.ok()) << file.error();
        ASSERT_TRUE(file->write_all(as_bytes("data")).ok());
        // remove_all also removes a named temporary inside the folder, so commit has nothing to
        // rename into.
        std::filesystem::remove_all(dir / "gone");
        auto committed = file->commit();
        ASSERT_FALSE(committed.ok());
        // Only the "(os error" suffix is checked, not which error number comes back.
        EXPECT_THAT(committed.error(), HasSubstr("(os error "));
    }
    // The failed commit and then destruction leave no stray entry in the parent.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicFile, RelativePathUsesTheCurrentFolder) {
    test::TempDir dir;
    // The current folder is process-wide. The destructor restores it even after an early ASSERT
    // return, and because restore is declared after dir it is destroyed first, so the old folder
    // is back before TempDir removes its own.
    struct RestoreCwd {
        std::filesystem::path saved = std::filesystem::current_path();
        ~RestoreCwd() { std::filesystem::current_path(saved); }
    } restore;
    std::filesystem::current_path(dir.path());
    // The name has no folder part, so the temporary file must be made in the current folder.
    auto file = AtomicFile::create("relative.txt");
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(file->write_all(as_bytes("r")).ok());
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(contents(dir / "relative.txt"), "r");
}

} // namespace
} // namespace qm::imaging
