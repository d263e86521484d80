// The world the real page runs in during end-to-end tests and screenshots:
// a private home folder for the whole program (HOME, XDG folders, TMPDIR),
// one working folder per test inside it, stand-in graphics tools on a PATH of
// their own, pictures written with the real encoders, choosers that answer
// what the test scripted, and a gate that can hold an upscale before the real
// engine starts it. The window is the application's own configuration (its
// page, identity, policy and scope) with the real dispatcher and engine.
//
// Main thread, except the chooser and gate bodies, which run on workers.
#pragma once

#include "e2e/harness.hpp"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::e2e {

// Makes a private home folder for this process and points HOME, the XDG
// folders and TMPDIR into it (GLib reads them once, so call this first, before
// GTK starts); it is removed when the process ends. Answers the home folder.
// The real /tmp stays outside the page's scope.
const std::string& private_home();

// Chooser bodies that answer from queues the test fills; an empty queue
// answers as a cancelled chooser. Every call is logged, the save chooser's
// with its proposed name ("save_file_dialog upscaled_1.jpg").
class ScriptedChoosers {
public:
    void answer_open_files(std::vector<std::string> paths);
    void answer_folder(std::optional<std::string> folder);
    void answer_save(std::optional<std::string> path);
    std::vector<std::string> calls() const;

    // Puts the three chooser bodies into `bodies`.
    static void install(const std::shared_ptr<ScriptedChoosers>& self, app::CommandBodies& bodies);

private:
    mutable std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_open_files;
    std::vector<std::optional<std::string>> m_folders;
    std::vector<std::optional<std::string>> m_saves;
    std::vector<std::string> m_calls;
};

// Holds upscale_image and upscale_batch before the real engine starts, while
// held, so a test can look at the running page; counts the runs that arrived.
class RunGate {
public:
    void hold();
    void release();
    int arrived() const;
    // The most runs that were inside the real engine at the same time.
    int most_at_once() const;

    // Wraps both upscale bodies so each run passes the gate first.
    static void install(const std::shared_ptr<RunGate>& self, app::CommandBodies& bodies);

private:
    void pass();
    void leave();

    mutable std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_held = false;
    int m_arrived = 0;
    int m_inside = 0;
    int m_most_inside = 0;
};

// What the stand-in graphics tools on the PATH answer.
enum class GpuTools {
    none,           // neither tool is installed
    nvidia,         // nvidia-smi names "NVIDIA GeForce RTX 3060, 12288"
    nvidia_unnamed, // nvidia-smi answers ", 4096": a card without a name
    vulkan,         // vulkaninfo succeeds with a discrete GPU
    cpu_only,       // nvidia-smi fails, vulkaninfo lists only a CPU device
};

// A synthetic photograph (sky, sun, hills and grain) as PNG or JPEG by the
// extension of `path`. Fails with a text.
Result<void> write_photo(const std::string& path, std::uint32_t width, std::uint32_t height);

class PageWorld {
public:
    // A fresh working folder inside the private home, with "in", "out",
    // "bin" (the PATH) and "tmp" (the engine's TMPDIR).
    PageWorld();
    ~PageWorld();
    PageWorld(const PageWorld&) = delete;
    PageWorld& operator=(const PageWorld&) = delete;

    const std::string& dir() const { return m_dir; }
    std::string path(const std::string& relative) const { return m_dir + "/" + relative; }

    // Writes the stand-in graphics tools into "bin" (replacing earlier ones).
    void install_tools(GpuTools tools);

    // The application's configuration and engine bodies with the scripted
    // choosers and the gate; web data in "data" (local storage), caches in
    // "cache".
    HarnessOptions options() const;

    // Builds the window with PATH = "bin" and TMPDIR = "tmp" recorded for the
    // engine, waits for the page and its bridge (the GPU badge answered) and,
    // when asked, picks a language on the overlay with a real click. Fails
    // with a text.
    Result<std::unique_ptr<ShellHarness>> open(HarnessOptions options,
                                               bool choose_language = true) const;
    Result<std::unique_ptr<ShellHarness>> open(bool choose_language = true) const {
        return open(options(), choose_language);
    }

    std::shared_ptr<ScriptedChoosers> choosers = std::make_shared<ScriptedChoosers>();
    std::shared_ptr<RunGate> gate = std::make_shared<RunGate>();
    // Ask this machine's Vulkan loader too (otherwise only the stand-ins).
    bool real_vulkan_loader = false;

private:
    std::string m_dir;
};

// The page's visible state as one JSON object, for the checks:
//   overlay, shown{drop-placeholder, preview-img, batch-list, batch-panel,
//   progress-panel, result-panel, error-msg}, error, info (the Input panel's
//   text as shown), result, progress_text, progress_width, start_disabled,
//   has_image, drag_over, badge, badge_class, drop_label, folder,
//   items[[name, status, class]], mode, inputs, output_path, output_dir.
extern const char* const page_state_script;

} // namespace qm::e2e
