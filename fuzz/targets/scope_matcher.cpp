// Fuzz target: the file-read scope that guards the page's readFileBytes. A
// small real tree is built once in a temporary folder, with a scope folder
// ("home"), a folder whose name holds glob characters, a dropped folder and a
// dropped file, and the traps a hostile page would try: a hidden folder, links
// that lead out of the scope or into the hidden folder, a link loop, and a
// folder outside. The input is a path, taken relative to the tree (or as it is
// when it starts with "/"). Properties:
//   - resolve_path gives an absolute path without ".", ".." or empty
//     components, or nothing;
//   - matches() agrees with an independent reading of the scope rules on
//     every resolved path;
//   - a file that open_for_reading hands out really lies (by the kernel's own
//     name for the open descriptor) where the rules allow reading: never in
//     the hidden folder, never outside, never below a dropped folder's direct
//     entries.
#include "fuzz_check.hpp"

#include "shell/file_scope.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qm::shell::FileScope;

struct Tree {
    std::string root;
    std::string home;    // recursive scope folder
    std::string globbed; // recursive scope folder with glob characters in its name
    std::string dropped; // dropped folder: itself and its direct entries
    std::string single;  // dropped file: exactly itself
    FileScope scope;
};

void write_text(const std::string& path, const char* text) {
    std::ofstream(path) << text;
}

Tree make_tree() {
    Tree t;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qm-scope-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        std::abort();
    // The temporary folder may itself sit behind a link (/tmp on some systems).
    char* real = ::realpath(pattern.c_str(), nullptr);
    t.root = real;
    std::free(real);
    t.home = t.root + "/home";
    t.globbed = t.root + "/we*ird?[x]";
    t.dropped = t.root + "/dropped";
    t.single = t.root + "/single.png";
    for (const std::string& dir :
         {t.home, t.home + "/pics", t.home + "/.hidden", t.home + "/pics/.cache", t.globbed,
          t.dropped, t.dropped + "/sub", t.root + "/outside"})
        ::mkdir(dir.c_str(), 0755);
    write_text(t.home + "/pics/a.png", "a");
    write_text(t.home + "/.hidden/secret", "s");
    write_text(t.home + "/pics/.cache/secret", "s");
    write_text(t.globbed + "/g.png", "g");
    write_text(t.dropped + "/file", "f");
    write_text(t.dropped + "/.dotfile", "d");
    write_text(t.dropped + "/sub/deep", "d");
    write_text(t.single, "1");
    write_text(t.root + "/single.png.other", "o");
    write_text(t.root + "/outside/secret", "s");
    (void)::symlink("../outside", (t.home + "/link_out").c_str());
    (void)::symlink("../outside/secret", (t.home + "/link_file_out").c_str());
    (void)::symlink(".hidden", (t.home + "/link_hidden").c_str());
    (void)::symlink("pics/a.png", (t.home + "/link_in").c_str());
    (void)::symlink("link_loop", (t.home + "/link_loop").c_str());
    (void)::symlink("/", (t.home + "/link_root").c_str());
    (void)::symlink("sub/deep", (t.dropped + "/link_deep").c_str());
    (void)::symlink("../home/.hidden/secret", (t.dropped + "/link_secret").c_str());

    t.scope = FileScope::from_folders({t.home, std::nullopt, t.globbed});
    t.scope.add_dropped(t.dropped);
    t.scope.add_dropped(t.single);
    return t;
}

// Removes the tree when the process ends normally (libFuzzer's runs end
// with exit()).
struct RemoveOnExit {
    std::string root;
    ~RemoveOnExit() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

const Tree& tree() {
    static const Tree t = make_tree();
    static const RemoveOnExit cleanup{t.root};
    return t;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        out.push_back(
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return out;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// The components of `path` below `folder`, when it lies strictly below it.
std::optional<std::vector<std::string_view>> below(std::string_view path, std::string_view folder) {
    if (path.size() <= folder.size() + 1 || path[folder.size()] != '/' ||
        !same_ignoring_case(path.substr(0, folder.size()), folder))
        return std::nullopt;
    return components(path.substr(folder.size() + 1));
}

bool wildcard_safe(const std::vector<std::string_view>& parts) {
    for (const auto part : parts)
        if (part.empty() || part.front() == '.')
            return false;
    return true;
}

// The scope rules, written out once more for this tree.
bool oracle_allows(std::string_view resolved) {
    const Tree& t = tree();
    for (const std::string& folder : {t.home, t.globbed})
        if (const auto parts = below(resolved, folder); parts && wildcard_safe(*parts))
            return true;
    if (same_ignoring_case(resolved, t.single) || same_ignoring_case(resolved, t.dropped))
        return true;
    if (const auto parts = below(resolved, t.dropped);
        parts && parts->size() == 1 && wildcard_safe(*parts))
        return true;
    return false;
}

bool in_resolved_form(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return false;
    if (path == "/")
        return true;
    for (const auto part : components(path.substr(1)))
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

void check_resolved_form(const std::string& resolved) {
    QM_FUZZ_CHECK(!resolved.empty() && resolved.front() == '/', resolved);
    if (resolved == "/")
        return;
    const auto parts = components(std::string_view(resolved).substr(1));
    for (const auto part : parts)
        QM_FUZZ_CHECK(!part.empty() && part != "." && part != "..", resolved);
}

} // namespace

QM_FUZZ_ENTRY(scope_matcher)(const std::uint8_t* data, std::size_t size) {
    const Tree& t = tree();
    std::string input(reinterpret_cast<const char*>(data), size);
    // Paths are C strings on their way to the kernel.
    if (input.find('\0') != std::string::npos)
        return 0;
    const std::string path = !input.empty() && input.front() == '/' ? input : t.root + "/" + input;

    // The matcher alone, on input that has the form of a resolved path.
    if (in_resolved_form(input))
        QM_FUZZ_CHECK(t.scope.matches(input) == oracle_allows(input), input);

    const auto resolved = qm::shell::resolve_path(path);
    if (resolved) {
        check_resolved_form(*resolved);
        QM_FUZZ_CHECK(t.scope.matches(*resolved) == oracle_allows(*resolved), *resolved);
        QM_FUZZ_CHECK(t.scope.allows(path) == t.scope.matches(*resolved), path);
    } else {
        QM_FUZZ_CHECK(!t.scope.allows(path), path);
    }

    auto opened = t.scope.open_for_reading(path);
    if (opened) {
        QM_FUZZ_CHECK(oracle_allows(opened->resolved_path), opened->resolved_path);
        struct stat info {};
        QM_FUZZ_CHECK(::stat(opened->resolved_path.c_str(), &info) == 0 && S_ISREG(info.st_mode),
                      opened->resolved_path);
    } else {
        QM_FUZZ_CHECK(!opened.error().empty(), "");
    }
    return 0;
}
