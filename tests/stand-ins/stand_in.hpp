// Helpers for tests that run real child processes against stand-ins: a
// temporary folder (support/temp_dir.hpp), small executable shell scripts
// written into it, and environments whose PATH holds only chosen folders (so
// a real tool installed on the machine is never picked up).
// Stand-in scripts call only shell built-ins or programs by absolute path.
#pragma once

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace qm::test {

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Writes `#!/bin/sh` plus `body` and makes it executable.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

// An environment of only PATH (and whatever extra entries are given).
inline std::vector<std::string> path_only_environment(const std::string& path_value,
                                                      std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "PATH=" + path_value);
    return extra;
}

// Single-quotes a path for a stand-in script.
inline std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace qm::test
