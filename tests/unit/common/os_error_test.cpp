// The wording of operating-system failures, and that it stays English under
// a German desktop: the window sets the locale from the environment, and
// strerror would follow it.
#include "common/os_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace qm {
namespace {

using ::testing::HasSubstr;

TEST(OsErrorText, MessageAndNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
    EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
    EXPECT_THAT(os_error_text(99999), HasSubstr("(os error 99999)"));
}

TEST(OsErrorText, AnUnknownNumberReadsAsTheCLibraryWordsIt) {
    EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

// Switches the whole process to German for the lifetime of the object and
// back to "C" after it. A German locale installed on the machine is used when
// there is one; otherwise one is compiled with localedef into a temporary
// folder named by LOCPATH.
class GermanLocale {
public:
    GermanLocale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
            if (std::setlocale(LC_ALL, name) != nullptr) {
                m_active = true;
                return;
            }
        }
        m_folder =
            std::filesystem::temp_directory_path() / ("qm-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(*m_folder);
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + m_folder->string() + "/de_DE.UTF-8' >/dev/null 2>&1";
        // localedef ends with 1 on mere warnings; whether the locale loads is
        // what counts.
        (void)std::system(command.c_str());
        ::setenv("LOCPATH", m_folder->c_str(), 1);
        m_active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~GermanLocale() {
        std::setlocale(LC_ALL, "C");
        if (m_folder) {
            ::unsetenv("LOCPATH");
            std::error_code ignored;
            std::filesystem::remove_all(*m_folder, ignored);
        }
    }
    GermanLocale(const GermanLocale&) = delete;
    GermanLocale& operator=(const GermanLocale&) = delete;

    bool active() const { return m_active; }

private:
    bool m_active = false;
    std::optional<std::filesystem::path> m_folder;
};

TEST(OsErrorText, StaysEnglishUnderAGermanLocale) {
    const GermanLocale german;
    if (!german.active())
        GTEST_SKIP() << "no German locale could be installed or generated (localedef, de_DE)";
    // The locale is in effect: the C library's own strerror now answers in
    // German, if its German messages are installed.
    const std::string translated = std::strerror(ENOENT);
    if (translated == "No such file or directory")
        GTEST_SKIP() << "the C library's German messages (libc.mo) are not installed";
    EXPECT_EQ(translated, "Datei oder Verzeichnis nicht gefunden");

    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

} // namespace
} // namespace qm
