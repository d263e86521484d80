// The application handle: what it records about the running process, the
// executable and resource folder rules, and environment look-ups.
#include "platform/app_handle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

// POSIX declares environ but no header included here does, so it is declared directly to walk this
// process's own environment in order.
extern char** environ;

namespace qm::platform {
namespace {

// The test runs inside the platform_tests binary, so the recorded executable must be an absolute
// path ending in that file name.
TEST(AppHandleCurrentProcess, RecordsThisExecutableEnvironmentAndArguments) {
    const AppHandle app = AppHandle::from_current_process();

    auto exe = app.executable_path();
    ASSERT_TRUE(exe.ok()) << exe.error();
    EXPECT_EQ(exe->front(), '/');
    EXPECT_TRUE(exe->ends_with("/platform_tests")) << *exe;

    auto dir = app.executable_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    // The executable folder is the executable path minus its last component, so appending
    // "/platform_tests" must give back the full path.
    EXPECT_EQ(*dir + "/platform_tests", *exe);

    std::vector<std::string> expected;
    // The handle's variables must equal environ entry by entry, in the same order and with nothing
    // dropped or added.
    for (char** entry = environ; *entry; ++entry)
        expected.emplace_back(*entry);
    EXPECT_EQ(app.environment().variables, expected);
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(app.environment_variable("PATH"), std::string(path));

    ASSERT_FALSE(app.environment().args.empty());
    EXPECT_TRUE(app.environment().args[0].ends_with("platform_tests"));
}

// One row per layout: the path given to for_executable, the folder executable_dir must report, and
// the folder resource_dir must report.
struct ResourceCase {
    std::string executable;
    std::string executable_dir;
    std::string resource_dir;
};

class ResourceDirRule : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(ResourceDirRule, InstalledUnderPrefixBinElseBesideTheExecutable) {
    const auto& c = GetParam();
    const AppHandle app = AppHandle::for_executable(c.executable, {});
    auto dir = app.executable_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, c.executable_dir);
    auto resources = app.resource_dir();
    ASSERT_TRUE(resources.ok()) << resources.error();
    EXPECT_EQ(*resources, c.resource_dir);
}

// A parent folder named "bin" marks an installed copy, whose resources sit in the sibling
// "lib/quillmere-upscaler". For example, "/opt/qm/bin" gives "/opt/qm/lib/quillmere-upscaler" and
// "/bin" gives "/lib/quillmere-upscaler". Any other parent folder is itself the resource folder,
// down to the root "/".
INSTANTIATE_TEST_SUITE_P(
    Layouts, ResourceDirRule,
    ::testing::Values(
        ResourceCase{"/usr/bin/quillmere-upscaler", "/usr/bin", "/usr/lib/quillmere-upscaler"},
        ResourceCase{"/opt/qm/bin/quillmere-upscaler", "/opt/qm/bin",
                     "/opt/qm/lib/quillmere-upscaler"},
        ResourceCase{"/bin/quillmere-upscaler", "/bin", "/lib/quillmere-upscaler"},
        ResourceCase{"/work/main/build/quillmere-upscaler", "/work/main/build", "/work/main/build"},
        // Only a folder named exactly "bin" marks an installed copy.
        ResourceCase{"/work/binaries/quillmere-upscaler", "/work/binaries", "/work/binaries"},
        ResourceCase{"/work/bin.d/quillmere-upscaler", "/work/bin.d", "/work/bin.d"},
        ResourceCase{"/quillmere-upscaler", "/", "/"}));

// A handle made without an executable keeps the given reason, and each folder query fails with
// exactly that text.
TEST(AppHandleFolders, FailWithTheReasonWhenTheExecutableIsUnknown) {
    const AppHandle app =
        AppHandle::without_executable("No such file or directory (os error 2)", {});
    EXPECT_EQ(app.executable_path().error(), "No such file or directory (os error 2)");
    EXPECT_EQ(app.executable_dir().error(), "No such file or directory (os error 2)");
    EXPECT_EQ(app.resource_dir().error(), "No such file or directory (os error 2)");
}

TEST(AppHandleFolders, FailWhenThePathHasNoParentFolder) {
    // A bare name, an empty string and the root itself have no parent folder, so both folder
    // queries must report failure.
    for (const std::string exe : {"quillmere-upscaler", "", "/"}) {
        const AppHandle app = AppHandle::for_executable(exe, {});
        EXPECT_FALSE(app.executable_dir().ok()) << exe;
        EXPECT_FALSE(app.resource_dir().ok()) << exe;
    }
}

TEST(AppHandleEnvironment, LooksUpWholeNamesAndRecordsAppImageVariables) {
    // Look-up matches whole names only: "A" does not match "AB=2", and the first "A=" entry wins
    // over "A=shadowed". A value is everything after the first '=', so "EQ=a=b" gives "a=b".
    // "EMPTY=" gives an empty string, which differs from nullopt for an absent name. APPDIR is
    // recorded in environment().appdir, while the absent APPIMAGE stays nullopt.
    const AppHandle app = AppHandle::for_executable(
        "/x/app", {"AB=2", "A=1", "EMPTY=", "EQ=a=b", "A=shadowed", "APPDIR=/tmp/.mount_q"},
        {"/x/app", "--flag"});
    EXPECT_EQ(app.environment_variable("A"), "1");
    EXPECT_EQ(app.environment_variable("AB"), "2");
    EXPECT_EQ(app.environment_variable("EMPTY"), "");
    EXPECT_EQ(app.environment_variable("EQ"), "a=b");
    EXPECT_EQ(app.environment_variable("B"), std::nullopt);
    EXPECT_EQ(app.environment_variable(""), std::nullopt);
    EXPECT_EQ(app.environment().appdir, "/tmp/.mount_q");
    EXPECT_EQ(app.environment().appimage, std::nullopt);
    EXPECT_EQ(app.environment().args, (std::vector<std::string>{"/x/app", "--flag"}));
}

TEST(AppHandleThreads, CopiesMayBeReadOnManyThreadsAtOnce) {
    const AppHandle app = AppHandle::for_executable("/usr/bin/qm", {"PATH=/usr/bin"});
    std::vector<std::jthread> threads;
    std::vector<int> good(8, 0);
    for (std::size_t t = 0; t < good.size(); ++t) {
        // Each thread captures the handle by value and copies it again on every pass, so copies
        // are made and read concurrently. A single wrong read leaves that thread's counter below
        // 1000.
        threads.emplace_back([app, &good, t] {
            for (int i = 0; i < 1000; ++i) {
                const AppHandle copy = app;
                if (copy.resource_dir().ok() &&
                    *copy.resource_dir() == "/usr/lib/quillmere-upscaler" &&
                    copy.environment_variable("PATH") == "/usr/bin")
                    ++good[t];
            }
        });
    }
    // Clearing the vector destroys each jthread, which joins it, so every counter is final before
    // it is checked.
    threads.clear();
    for (const int g : good)
        EXPECT_EQ(g, 1000);
}

} // namespace
} // namespace qm::platform
