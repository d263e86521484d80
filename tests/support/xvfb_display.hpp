// A private X server for tests that need a display: starts Xvfb on a free
// display number (Xvfb picks it and reports it through -displayfd), points
// DISPLAY at it and makes GTK use X11, so tests never draw on a developer's
// desktop and run the same in CI, which has no display at all. The server
// lives until the process ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace qm::test {

class XvfbDisplay {
public:
    // Starts the server once per process and returns its display name
    // (":N"), or nothing when Xvfb cannot be started.
    static std::optional<std::string> ensure() {
        static XvfbDisplay instance;
        return instance.m_display;
    }

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

private:
    XvfbDisplay() {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            return;
        const pid_t child = ::fork();
        if (child < 0) {
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            return;
        }
        if (child == 0) {
            ::close(pipe_fds[0]);
            // Keep the server's chatter out of the test log.
            const int null_fd = ::open("/dev/null", O_WRONLY);
            if (null_fd >= 0) {
                ::dup2(null_fd, STDOUT_FILENO);
                ::dup2(null_fd, STDERR_FILENO);
            }
            const std::string fd_text = std::to_string(pipe_fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        std::string number;
        char c = 0;
        for (;;) {
            const ssize_t n = ::read(pipe_fds[0], &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || c == '\n')
                break;
            number += c;
        }
        ::close(pipe_fds[0]);
        if (number.empty()) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
            return;
        }
        m_pid = child;
        m_display = ":" + number;
        ::setenv("DISPLAY", m_display->c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GDK_BACKEND", "x11", 1);
        // No accessibility bus to wait for in a bare test session.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // Settings stay in memory: no session bus, no dconf writes.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
    }

    ~XvfbDisplay() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    pid_t m_pid = -1;
    std::optional<std::string> m_display;
};

} // namespace qm::test
