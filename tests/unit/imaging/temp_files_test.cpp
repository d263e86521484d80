// Owned temporary files: the names, the owner lock, and the clean-up that
// must take a dead run's file and nothing else.
#include "imaging/temp_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::imaging {
namespace {

namespace fs = std::filesystem;

// Writes `bytes` as the whole content of `path`. The unnamed stream is destroyed at the end of the
// statement, which flushes and closes it, so the file is complete before the next line looks at
// it.
void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Checks a short name and a 300-character one. Each generated name must pass the recogniser and
// fit in 255 bytes. It must also begin with a dot, at most the first 200 characters of the name,
// and another dot, so a long name is cut rather than pushed past the limit.
TEST(HiddenTempName, HasItsFormAndStaysWithinTheNameLimit) {
    for (const std::string& name : {std::string("a.png"), std::string(300, 'n')}) {
        const std::string temp = hidden_temp_name(name);
        EXPECT_TRUE(is_hidden_temp_name(temp)) << temp;
        EXPECT_LE(temp.size(), 255u);
        std::string prefix(1, '.');
        // For "a.png" the expected prefix is ".a.png."; for the 300-'n' name it is a dot, 200 'n's
        // and a dot, because append takes at most 200 characters.
        prefix.append(name, 0, 200).append(1, '.');
        // rfind with position 0 only tries a match starting at index 0, so it returns 0 exactly
        // when `temp` begins with `prefix`.
        EXPECT_EQ(temp.rfind(prefix, 0), 0u);
    }
    // Two calls on the same name must give different results, so the generated part differs from
    // call to call.
    EXPECT_NE(hidden_temp_name("a.png"), hidden_temp_name("a.png"));
}

TEST(HiddenTempName, RecognisesOnlyItsOwnForm) {
    struct Case {
        const char* name;
        bool ours;
    };
    // Only the first two names have a dot, a non-empty base, a dot, six letters or digits and
    // ".tmp". Each other name breaks one rule: no leading dot, five characters, a dash, a suffix
    // after ".tmp", an empty base, a missing dot before the six characters, or nothing but ".tmp".
    const Case cases[] = {
        {".a.png.Ab3xY9.tmp", true}, {".x.abcdef.tmp", true},      {"a.png.Ab3xY9.tmp", false},
        {".a.png.Ab3xY.tmp", false}, {".a.png.Ab3x-9.tmp", false}, {".a.png.Ab3xY9.tmp2", false},
        {"..Ab3xY9.tmp", false},     {".a.pngAb3xY9.tmp", false},  {".tmp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_hidden_temp_name(c.name), c.ours) << c.name;
}

// The RIFF case with WAVE shows that "RIFF" alone is not enough: the bytes after the size must
// also read WEBP. Empty and short inputs are refused.
TEST(StartsLikeOurImage, KnowsTheThreeSignatures) {
    EXPECT_TRUE(starts_like_our_image(std::string("\x89PNG\r\n\x1a\n", 8)));
    EXPECT_TRUE(starts_like_our_image("\xff\xd8\xff\xe0"));
    EXPECT_TRUE(starts_like_our_image("RIFF1234WEBPVP8 "));
    EXPECT_FALSE(starts_like_our_image("RIFF1234WAVEfmt "));
    EXPECT_FALSE(starts_like_our_image(""));
    EXPECT_FALSE(starts_like_our_image("hello"));
}

// Name filter for the clean-up: only names starting with "cand" are candidates, so
// "other-dead.png" falls outside it.
bool any_name(std::string_view name) {
    return name.rfind("cand", 0) == 0;
}
// Content filter: accepts bytes that begin with one of the recognised image signatures.
bool png_content(std::string_view bytes) {
    return starts_like_our_image(bytes);
}

TEST(RemoveAbandonedFiles, TakesOnlyUnlockedFilesOfOursThatStillAreWhatWasLocked) {
    test::TempDir dir;
    const std::string png(std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
    write(dir / "cand-dead.png", png);                             // removed
    write(dir / "cand-text.png", "not ours");                      // content not ours
    write(dir / "other-dead.png", png);                            // name not ours
    fs::create_directory(dir / "cand-folder");                     // not a regular file
    fs::create_symlink(dir / "other-dead.png", dir / "cand-link"); // a link is never followed
    write(dir / "cand-live.png", png);                             // its owner holds the lock
    // Opening the file and taking the owner lock stands for a run that is still alive; the lock
    // lasts until `live` is closed.
    const int live = ::open((dir / "cand-live.png").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_TRUE(lock_as_owner(live));
    // chown to another user only succeeds as root, so this case is only set up when the test runs
    // as root.
    if (::geteuid() == 0) { // another user's file stays, even for root
        write(dir / "cand-theirs.png", png);
        ASSERT_EQ(::chown((dir / "cand-theirs.png").c_str(), 1, 1), 0);
    }

    // Of all the entries only cand-dead.png passes every check, so exactly one file is removed.
    EXPECT_EQ(remove_abandoned_files(dir.path(), {&any_name, &png_content}), 1u);
    EXPECT_FALSE(fs::exists(dir / "cand-dead.png"));
    for (const char* kept : {"cand-text.png", "other-dead.png", "cand-folder", "cand-live.png"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(dir / "cand-link"));
    if (::geteuid() == 0) {
        EXPECT_TRUE(fs::exists(dir / "cand-theirs.png"));
    }

    ::close(live); // the owner is gone: now it may go
    // Closing `live` released its lock, so this pass removes cand-live.png, again one file;
    // cand-dead.png is already gone.
    EXPECT_EQ(remove_abandoned_files(dir.path(), {&any_name, &png_content}), 1u);
    EXPECT_FALSE(fs::exists(dir / "cand-live.png"));
    // A folder that does not exist gives a count of 0 rather than failing.
    EXPECT_EQ(remove_abandoned_files(dir / "missing", {&any_name, &png_content}), 0u);
}

TEST(CreateOwnedFile, IsExclusiveAndLocked) {
    test::TempDir dir;
    const std::string path = dir / "cand-1.png";
    int error_number = 0;
    auto first = create_owned_file(path, 0600, error_number);
    ASSERT_TRUE(first.ok()) << first.error();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared with
    // the requested 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto second = create_owned_file(path, 0600, error_number);
    EXPECT_FALSE(second.ok());
    // `error_number` is an out parameter; the failed exclusive create leaves EEXIST there.
    EXPECT_EQ(error_number, EEXIST);

    // Held: another open file cannot take the lock, so no clean-up takes it.
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // The lock is held through `first`, so a second open of the same file cannot take it.
    EXPECT_FALSE(lock_as_owner(other));
    ::close(other);
    // Even with a content filter that accepts anything, the locked file stays and the count is 0.
    EXPECT_EQ(
        remove_abandoned_files(dir.path(), {&any_name, [](std::string_view) { return true; }}), 0u);

    auto missing = create_owned_file(dir / "no/such.png", 0600, error_number);
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(error_number, ENOENT);
    // The error text is the system's message followed by the errno value in the form "(os error
    // N)".
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace qm::imaging
