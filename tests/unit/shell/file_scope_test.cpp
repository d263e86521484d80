// The file-read scope against a real folder tree: each pattern folder, hidden
// components below it, letter case, "." and "..", symbolic links that point
// at hidden files or out of the scope, unresolvable folders, and what drops
// add. Opening goes through the real file system too.
#include "shell/file_scope.hpp"

#include "stand-ins/stand_in.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace qm::shell {
namespace {

using test::TempDir;
using test::write_file;

std::string read_stream(GInputStream* stream) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// <root>/home            the home pattern ($HOME)
// <root>/home/.local/share/app.id   the application's data folder ($APPDATA)
// <root>/tmp, <root>/docs           $TEMP and $DOCUMENT
// <root>/outside                    in no pattern
class FileScopeTree : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* file :
             {"home/photo.png", "home/Sub/deep/x.png", "home/.cache/hidden.png",
              "home/.hiddenfile.png", "home/.local/share/app.id/state.json",
              "home/.local/share/app.id/.lock", "home/.local/share/app.id/.d/f", "tmp/t.png",
              "docs/report.png", "outside/secret.png", "outside/dir/a.png", "outside/dir/.b.png",
              "outside/dir/nested/c.png"})
            write_file(m_dir.path() / file, std::string("content of ") + file);
        std::filesystem::create_symlink(m_dir / "home/.cache/hidden.png",
                                        m_dir / "home/to_hidden.png");
        std::filesystem::create_symlink("../outside/secret.png", m_dir / "home/to_outside.png");
        std::filesystem::create_symlink(m_dir / "home/photo.png", m_dir / "outside/to_photo.png");
        std::filesystem::create_directory_symlink(m_dir / "outside", m_dir / "home/outside_dir");
        m_scope = FileScope::from_folders({
            m_dir / "tmp",
            m_dir / "home/.local/share/app.id",
            m_dir / "docs",
            std::nullopt, // downloads: not determined on this machine
            std::nullopt, // desktop
            m_dir / "home",
        });
    }

    std::string at(const std::string& relative) const { return m_dir / relative; }

    TempDir m_dir;
    FileScope m_scope;
};

struct ScopeCase {
    const char* name;
    const char* path; // relative to the tree's root
    bool allowed;
};

class FileScopePaths : public FileScopeTree, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(FileScopePaths, AllowsExactlyWhatThePatternsCover) {
    EXPECT_EQ(m_scope.allows(at(GetParam().path)), GetParam().allowed) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileScopePaths,
    ::testing::Values(
        ScopeCase{"HomeFile", "home/photo.png", true},
        ScopeCase{"HomeDeepFile", "home/Sub/deep/x.png", true},
        ScopeCase{"HomeSubfolder", "home/Sub", true}, ScopeCase{"TempFile", "tmp/t.png", true},
        ScopeCase{"DocumentFile", "docs/report.png", true},
        ScopeCase{"AppDataBelowHiddenComponents", "home/.local/share/app.id/state.json", true},
        ScopeCase{"AppDataHiddenEntry", "home/.local/share/app.id/.lock", false},
        ScopeCase{"AppDataInsideHiddenFolder", "home/.local/share/app.id/.d/f", false},
        ScopeCase{"HiddenFolderBelowHome", "home/.cache/hidden.png", false},
        ScopeCase{"HiddenFileBelowHome", "home/.hiddenfile.png", false},
        ScopeCase{"HomeFolderItself", "home", false},
        ScopeCase{"Outside", "outside/secret.png", false},
        ScopeCase{"DotComponent", "home/./photo.png", true},
        ScopeCase{"DotDotStayingInside", "home/Sub/../photo.png", true},
        ScopeCase{"DotDotClimbingOut", "home/../outside/secret.png", false},
        ScopeCase{"DotDotToTheRoot", "home/../../../../../../etc/passwd", false},
        ScopeCase{"DotDotIntoHiddenFolder", "home/Sub/../.cache/hidden.png", false},
        ScopeCase{"LinkToHiddenFile", "home/to_hidden.png", false},
        ScopeCase{"LinkOutOfTheScope", "home/to_outside.png", false},
        ScopeCase{"ThroughLinkedFolderOutOfTheScope", "home/outside_dir/secret.png", false},
        ScopeCase{"LinkFromOutsideIntoTheScope", "outside/to_photo.png", true},
        ScopeCase{"MissingFileInsideTheScope", "home/not-there.png", true},
        ScopeCase{"MissingFileBelowMissingFolder", "home/a/b/c.png", true},
        ScopeCase{"MissingHiddenFile", "home/.not-there", false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(FileScopeTree, RelativeAndEmptyPathsAreRefused) {
    EXPECT_FALSE(m_scope.allows("photo.png"));
    EXPECT_FALSE(m_scope.allows("home/photo.png"));
    EXPECT_FALSE(m_scope.allows(""));
}

// The pure matcher on resolved paths, for rules that a real tree on a
// case-sensitive file system cannot show.
struct MatchCase {
    const char* path;
    bool matches;
};

class FileScopeMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FileScopeMatching, FollowsThePatternRules) {
    const auto scope = FileScope::from_folders({std::string("/qm-nowhere/Home/user")});
    EXPECT_EQ(scope.matches(GetParam().path), GetParam().matches) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileScopeMatching,
    ::testing::Values(MatchCase{"/qm-nowhere/Home/user/a.png", true},
                      MatchCase{"/QM-NOWHERE/home/USER/a.png", true}, // ASCII case ignored
                      MatchCase{"/qm-nowhere/Home/user/x/y/z/a.png", true},
                      MatchCase{"/qm-nowhere/Home/user/x/.y/a.png", false},
                      MatchCase{"/qm-nowhere/Home/user/.a.png", false},
                      MatchCase{"/qm-nowhere/Home/user/a.png/", false}, // empty last component
                      MatchCase{"/qm-nowhere/Home/user//a.png", false},
                      MatchCase{"/qm-nowhere/Home/userx/a.png", false},
                      MatchCase{"/qm-nowhere/Home/user", false},
                      MatchCase{"/qm-nowhere/Home/usér/a.png", false}, // only ASCII folds
                      MatchCase{"/qm-nowhere/Home", false}));

TEST(FileScopeFolders, UnresolvableFoldersAreSkippedAndTheOthersStillApply) {
    const auto scope = FileScope::from_folders(
        {std::nullopt, std::string("relative/folder"), std::string(""), std::string("/qm-x/b")});
    ASSERT_EQ(scope.entries().size(), 1u);
    EXPECT_EQ(scope.entries()[0].path, "/qm-x/b");
    EXPECT_TRUE(scope.matches("/qm-x/b/file"));
}

TEST(FileScopeFolders, TheRootFolderCoversEverythingNotHidden) {
    const auto scope = FileScope::from_folders({std::string("/")});
    EXPECT_TRUE(scope.matches("/etc/hostname"));
    EXPECT_FALSE(scope.matches("/root/.profile"));
}

TEST(FileScopeFolders, SixFoldersOfThisUserInPatternOrder) {
    const auto folders = resolve_scope_folders("com.example.test");
    ASSERT_EQ(folders.size(), 6u);
    EXPECT_EQ(folders[0], std::string(g_get_tmp_dir()));
    EXPECT_EQ(folders[1], std::string(g_get_user_data_dir()) + "/com.example.test");
    auto special = [](GUserDirectory which) -> std::optional<std::string> {
        const char* dir = g_get_user_special_dir(which);
        return dir ? std::optional<std::string>(dir) : std::nullopt;
    };
    EXPECT_EQ(folders[2], special(G_USER_DIRECTORY_DOCUMENTS));
    EXPECT_EQ(folders[3], special(G_USER_DIRECTORY_DOWNLOAD));
    EXPECT_EQ(folders[4], special(G_USER_DIRECTORY_DESKTOP));
    EXPECT_EQ(folders[5], std::string(g_get_home_dir()));
    EXPECT_FALSE(resolve_scope_folders("")[1].has_value());
}

TEST_F(FileScopeTree, ADroppedFileIsAllowedExactly) {
    m_scope.add_dropped(at("outside/secret.png"));
    EXPECT_TRUE(m_scope.allows(at("outside/secret.png")));
    EXPECT_TRUE(m_scope.allows(at("home/to_outside.png"))); // the same file through a link
    EXPECT_FALSE(m_scope.allows(at("outside/dir/a.png")));
    EXPECT_FALSE(m_scope.allows(at("outside")));
}

TEST_F(FileScopeTree, ADroppedHiddenFileIsReadable) {
    m_scope.add_dropped(at("home/.cache/hidden.png"));
    EXPECT_TRUE(m_scope.allows(at("home/.cache/hidden.png")));
    EXPECT_FALSE(m_scope.allows(at("home/.hiddenfile.png")));
}

TEST_F(FileScopeTree, ADroppedFolderAllowsItsDirectEntriesOnly) {
    m_scope.add_dropped(at("outside/dir"));
    EXPECT_TRUE(m_scope.allows(at("outside/dir")));
    EXPECT_TRUE(m_scope.allows(at("outside/dir/a.png")));
    EXPECT_FALSE(m_scope.allows(at("outside/dir/.b.png")));
    EXPECT_FALSE(m_scope.allows(at("outside/dir/nested/c.png")));
    EXPECT_FALSE(m_scope.allows(at("outside/secret.png")));
}

TEST_F(FileScopeTree, DroppedPathsThatDoNotExistAddNothing) {
    const auto before = m_scope.entries().size();
    m_scope.add_dropped(at("outside/none.png"));
    m_scope.add_dropped("relative.png");
    EXPECT_EQ(m_scope.entries().size(), before);
}

TEST_F(FileScopeTree, OpensAnAllowedFileWithItsContentAndSize) {
    auto opened = m_scope.open_for_reading(at("home/Sub/../photo.png"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->resolved_path, at("home/photo.png"));
    EXPECT_EQ(opened->size, std::string("content of home/photo.png").size());
    EXPECT_EQ(read_stream(opened->stream.get()), "content of home/photo.png");
}

TEST_F(FileScopeTree, RefusesWithThePathAsGiven) {
    const std::string given = at("home/../outside/secret.png");
    auto opened = m_scope.open_for_reading(given);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "path not allowed on the configured scope: " + given);

    auto hidden = m_scope.open_for_reading(at("home/to_hidden.png"));
    ASSERT_FALSE(hidden.ok());
    EXPECT_EQ(hidden.error(), scope_refusal_message(at("home/to_hidden.png")));
}

TEST_F(FileScopeTree, FailuresInsideTheScopeGiveTheSystemsText) {
    auto missing = m_scope.open_for_reading(at("home/not-there.png"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    auto folder = m_scope.open_for_reading(at("home/Sub"));
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

    ASSERT_EQ(::mkfifo(at("home/pipe").c_str(), 0600), 0);
    auto fifo = m_scope.open_for_reading(at("home/pipe"));
    ASSERT_FALSE(fifo.ok());
    EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos);
}

} // namespace
} // namespace qm::shell
