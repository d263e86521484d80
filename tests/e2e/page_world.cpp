// The real page's world: private home, working folders, stand-in tools,
// synthetic photographs, scripted choosers, the run gate and the window.
#include "e2e/page_world.hpp"

#include "imaging/codec.hpp"
#include "main/app_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace qm::e2e {
namespace {

// mkdtemp fills in the six trailing X characters in place and creates a folder with that unique
// name, so the edited pattern is the returned path; a failure throws instead of returning a
// half-made name.
std::string make_temp_folder(const std::string& parent, const std::string& stem) {
    std::string pattern = parent + "/" + stem + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed in " + parent);
    return pattern;
}

void write_text(const std::string& path, const std::string& text, bool executable) {
    {
        // The stream sits in its own block so it is flushed and closed before the permissions
        // change; good() is checked only after the text has been written.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.good())
            throw std::runtime_error("cannot write " + path);
    }
    if (executable)
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Sets an environment variable for the lifetime of the guard, then restores
// the earlier value.
class ScopedVariable {
public:
    // The earlier value is copied into a string, since the pointer from getenv may not stay valid
    // once setenv runs; the overwrite flag 1 replaces any value already set.
    ScopedVariable(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that did not exist before is unset, not left behind as an empty string.
    ~ScopedVariable() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    // Copies are forbidden, since two guards would both restore the same variable.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; every caller here passes a
    // string literal.
    const char* m_name;
    std::optional<std::string> m_old;
};

// Clamps to 0..255 before rounding, e.g. 262.4 gives 255, -3 gives 0, and 127.5 gives 128 because
// lround rounds halves away from zero.
std::uint8_t clamp_byte(double value) {
    return static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, value))));
}

} // namespace

const std::string& private_home() {
    // A function-local static, so the folder is made and the variables are set only on the first
    // call; later calls return the same home path.
    static const std::string home = [] {
        // Made in the real temporary folder, which then lies outside the
        // page's scope: only the home and its TMPDIR are in it.
        const std::string root = make_temp_folder("/tmp", "qm-page-e2e");
        const std::string home_dir = root + "/home";
        // These paths are relative to root, so the first three build the home tree and "/tmp"
        // makes its sibling, the private TMPDIR.
        for (const char* sub : {"/home/.local/share", "/home/.cache", "/home/.config", "/tmp"})
            std::filesystem::create_directories(root + sub);
        ::setenv("HOME", home_dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_dir + "/.local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_dir + "/.cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_dir + "/.config").c_str(), 1);
        ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        // Copied into a static because atexit takes a function without captures; removing the root
        // also removes TMPDIR and every world made inside the home.
        static const std::string removed_at_exit = root;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed_at_exit, ignored);
        });
        return home_dir;
    }();
    return home;
}

// Each call queues one answer for one later dialog, so answers are used in the order they were
// given.
void ScriptedChoosers::answer_open_files(std::vector<std::string> paths) {
    const std::lock_guard lock(m_mutex);
    m_open_files.push_back(std::move(paths));
}

void ScriptedChoosers::answer_folder(std::optional<std::string> folder) {
    const std::lock_guard lock(m_mutex);
    m_folders.push_back(std::move(folder));
}

void ScriptedChoosers::answer_save(std::optional<std::string> path) {
    const std::lock_guard lock(m_mutex);
    m_saves.push_back(std::move(path));
}

// Returns a copy made under the lock, so the caller can read it while dialogs keep running on
// other threads.
std::vector<std::string> ScriptedChoosers::calls() const {
    const std::lock_guard lock(m_mutex);
    return m_calls;
}

// The lambdas hold the shared_ptr, which keeps the choosers alive as long as the bodies; an empty
// queue answers like a cancelled dialog, with an empty list or an empty optional.
void ScriptedChoosers::install(const std::shared_ptr<ScriptedChoosers>& self,
                               app::CommandBodies& bodies) {
    // Each answer is taken from the front of its queue.
    bodies.open_files_dialog = [self] {
        const std::lock_guard lock(self->m_mutex);
        self->m_calls.emplace_back("open_files_dialog");
        if (self->m_open_files.empty())
            return std::vector<std::string>{};
        auto answer = std::move(self->m_open_files.front());
        self->m_open_files.erase(self->m_open_files.begin());
        return answer;
    };
    bodies.open_folder_dialog = [self] {
        const std::lock_guard lock(self->m_mutex);
        self->m_calls.emplace_back("open_folder_dialog");
        if (self->m_folders.empty())
            return std::optional<std::string>{};
        auto answer = std::move(self->m_folders.front());
        self->m_folders.erase(self->m_folders.begin());
        return answer;
    };
    bodies.save_file_dialog = [self](const std::string& proposed) {
        const std::lock_guard lock(self->m_mutex);
        // The proposed file name is recorded with the call, so a test can check what the page
        // suggested.
        self->m_calls.push_back("save_file_dialog " + proposed);
        if (self->m_saves.empty())
            return std::optional<std::string>{};
        auto answer = std::move(self->m_saves.front());
        self->m_saves.erase(self->m_saves.begin());
        return answer;
    };
}

void RunGate::hold() {
    const std::lock_guard lock(m_mutex);
    // Holding affects only later calls to pass; a run already past the gate carries on.
    m_held = true;
}

void RunGate::release() {
    {
        const std::lock_guard lock(m_mutex);
        m_held = false;
    }
    // The flag is cleared under the lock and the waiters are woken after it is released, so they
    // do not wake only to block on the mutex again.
    m_opened.notify_all();
}

int RunGate::arrived() const {
    const std::lock_guard lock(m_mutex);
    // Counts every run that has reached the gate, including one still waiting, so arrived() == 1
    // shows a held run has started.
    return m_arrived;
}

int RunGate::most_at_once() const {
    const std::lock_guard lock(m_mutex);
    return m_most_inside;
}

void RunGate::pass() {
    std::unique_lock lock(m_mutex);
    m_arrived += 1;
    // arrived is raised before the wait, and the predicate returns at once when the gate is not
    // held; it also guards against spurious wakeups.
    m_opened.wait(lock, [this] { return !m_held; });
    m_inside += 1;
    // m_inside counts the runs past the gate and m_most_inside keeps its peak, which most_at_once
    // reports to show runs overlapping.
    m_most_inside = std::max(m_most_inside, m_inside);
}

void RunGate::leave() {
    const std::lock_guard lock(m_mutex);
    m_inside -= 1;
}

// Wraps the bodies already present, each captured by value as real, so this must come after the
// engine bodies are set, as options() does.
void RunGate::install(const std::shared_ptr<RunGate>& self, app::CommandBodies& bodies) {
    bodies.upscale_image = [self, real = bodies.upscale_image](const platform::AppHandle& app,
                                                               upscaler::UpscaleRequest request,
                                                               upscaler::RunControl& control) {
        self->pass();
        auto result = real(app, std::move(request), control);
        self->leave();
        return result;
    };
    bodies.upscale_batch = [self,
                            real = bodies.upscale_batch](const platform::AppHandle& app,
                                                         const upscaler::BatchRequest& request,
                                                         upscaler::RunControl& control) {
        self->pass();
        auto result = real(app, request, control);
        self->leave();
        return result;
    };
}

Result<void> write_photo(const std::string& path, std::uint32_t width, std::uint32_t height) {
    // Paints a synthetic sunset: dark ground under a wavy horizon, a round sun, and a graded sky,
    // each pixel with a little grain.
    auto made = imaging::Image::create(width, height, imaging::ColorType::rgb8);
    if (!made)
        return make_error(made.error());
    imaging::Image image = std::move(made).value();
    const double w = width;
    const double h = height;
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < width; ++x) {
            // u and v are the pixel's position as fractions of the width and the height, from 0 up
            // to just under 1.
            const double u = x / w;
            const double v = y / h;
            // The horizon stays between 0.56 and 0.80 of the height; pixels below it (v > hill)
            // are ground.
            const double hill = 0.68 + 0.08 * std::sin(u * 7.0) + 0.04 * std::sin(u * 19.0 + 1.0);
            // Distance to the sun's centre at (0.66, 0.5), with the vertical part scaled by h/w so
            // the disk is round in pixels; for 1600 × 1000 the factor is 0.625.
            const double sun = std::hypot(u - 0.66, (v - 0.5) * h / w);
            double r = 0;
            double g = 0;
            double b = 0;
            if (v > hill) {
                r = 20 + 30 * (v - hill);
                g = 50 + 90 * (1.0 - v) + 20 * std::sin(u * 60.0);
                b = 60 + 40 * u;
            } else if (sun < 0.09) {
                r = 255;
                // Green falls from 205 at the centre of the sun to 178 at its rim, where sun is
                // 0.09.
                g = 205 - 300 * sun;
                b = 110;
            } else {
                r = 70 + 170 * v + 40 / (1.0 + 30 * sun);
                g = 40 + 80 * v + 25 / (1.0 + 30 * sun);
                b = 150 - 60 * v;
            }
            // A linear congruential step that wraps modulo 2^32 from the same seed on every call,
            // so equal sizes give identical files; the top four bits give 0..15, shifted to a
            // grain of -8..7 added to all three channels.
            noise = noise * 1664525u + 1013904223u;
            const double grain = static_cast<double>(noise >> 28) - 8.0;
            row[3 * x] = clamp_byte(r + grain);
            row[3 * x + 1] = clamp_byte(g + grain);
            row[3 * x + 2] = clamp_byte(b + grain);
        }
    }
    const std::string extension = std::filesystem::path(path).extension().string();
    // Only an exact lowercase ".png" is written as PNG; any other extension, ".PNG" included, is
    // encoded as a JPEG at quality 90.
    if (extension == ".png") {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return make_error("cannot create " + path);
        auto written = imaging::encode_png(image, fd, imaging::PngCompression::fastest);
        // A failed close is reported only when the encoding succeeded; otherwise the encoder's own
        // error is returned.
        if (::close(fd) != 0 && written)
            return make_error("cannot close " + path);
        return written;
    }
    auto bytes = imaging::encode_jpeg(image, 90);
    if (!bytes)
        return make_error(bytes.error());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    // Closing before the check makes a failed final flush count as a write error.
    out.close();
    if (!out.good())
        return make_error("cannot write " + path);
    return {};
}

PageWorld::PageWorld() {
    // The world lies inside the private home, so the exit-time removal also covers it if the
    // destructor never runs; it starts with no GPU tools.
    m_dir = make_temp_folder(private_home(), "world");
    for (const char* sub : {"in", "out", "bin", "tmp"})
        std::filesystem::create_directories(m_dir + "/" + sub);
    install_tools(GpuTools::none);
}

PageWorld::~PageWorld() {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

void PageWorld::install_tools(GpuTools tools) {
    const std::string bin = m_dir + "/bin";
    std::error_code ignored;
    // Both scripts are removed first, so switching from one kind of tools to another leaves no
    // earlier script on the PATH.
    std::filesystem::remove(bin + "/nvidia-smi", ignored);
    std::filesystem::remove(bin + "/vulkaninfo", ignored);
    switch (tools) {
    case GpuTools::none:
        break;
    case GpuTools::nvidia:
        write_text(bin + "/nvidia-smi", "#!/bin/sh\necho 'NVIDIA GeForce RTX 3060, 12288'\n", true);
        break;
    case GpuTools::nvidia_unnamed:
        write_text(bin + "/nvidia-smi", "#!/bin/sh\necho ', 4096'\n", true);
        break;
    case GpuTools::vulkan:
        write_text(bin + "/vulkaninfo",
                   "#!/bin/sh\necho 'GPU0:'\necho '\tdeviceType         = "
                   "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU'\n"
                   "echo '\tdeviceName         = Stand-in GPU'\n",
                   true);
        break;
    case GpuTools::cpu_only:
        // A processor-only machine: nvidia-smi prints a driver failure and exits with status 9,
        // and vulkaninfo lists one device of the CPU type.
        write_text(
            bin + "/nvidia-smi",
            "#!/bin/sh\necho 'NVIDIA-SMI has failed because it could not communicate with the "
            "NVIDIA driver.'\nexit 9\n",
            true);
        write_text(
            bin + "/vulkaninfo",
            "#!/bin/sh\necho 'GPU0:'\necho '\tdeviceType         = PHYSICAL_DEVICE_TYPE_CPU'\n"
            "echo '\tdeviceName         = llvmpipe (LLVM 15.0.6, 256 bits)'\n",
            true);
        break;
    }
}

HarnessOptions PageWorld::options() const {
    // Order matters: the engine bodies come first, then the choosers replace the dialog bodies,
    // then the gate wraps the two upscale bodies.
    HarnessOptions options;
    options.config = app::make_shell_config();
    options.data_folder = m_dir + "/data";
    options.cache_folder = m_dir + "/cache";
    options.bodies = app::engine_bodies();
    ScriptedChoosers::install(choosers, options.bodies);
    RunGate::install(gate, options.bodies);
    return options;
}

Result<std::unique_ptr<ShellHarness>> PageWorld::open(HarnessOptions options,
                                                      bool choose_language) const {
    std::unique_ptr<ShellHarness> harness;
    {
        // The window records the environment when it is built; the engine's
        // tools and temporary files are looked up in that record.
        const ScopedVariable path("PATH", m_dir + "/bin");
        const ScopedVariable tmpdir("TMPDIR", m_dir + "/tmp");
        // The stand-in tools decide, unless the test asks this machine's own
        // Vulkan loader (software only here).
        std::optional<ScopedVariable> loader;
        // Unless real_vulkan_loader is set, QM_VULKAN_LOADER is set to an empty value only while
        // the window is built.
        if (!real_vulkan_loader)
            loader.emplace("QM_VULKAN_LOADER", "");
        harness = std::make_unique<ShellHarness>(std::move(options));
    }
    if (!harness->wait_loaded())
        return make_error("the page did not load");
    // Waits until the bridge is ready and the badge has left its detecting text, so the GPU probe
    // has answered before any test step.
    if (!harness->wait_for(
            "window.QM && QM.bridgeReady && "
            "document.getElementById('gpu-badge').textContent !== 'Detecting GPU...'"))
        return make_error("the page did not find its bridge and GPU answer");
    // German is chosen only if the overlay is visible; a page that starts without it is left as it
    // is.
    if (choose_language) {
        auto shown = harness->eval(
            "return document.getElementById('lang-overlay').classList.contains('visible');");
        if (!shown)
            return make_error(shown.error());
        if (*shown == true) {
            if (auto clicked = harness->click("[data-set-lang=\"de\"]"); !clicked)
                return make_error(clicked.error());
        }
    }
    return harness;
}

// Returns one snapshot of the page; an element counts as shown when getClientRects is not empty,
// which is false for display:none on it or on any ancestor, and an unset progress width reads as
// 0.
const char* const page_state_script = R"JS(
  const $ = (id) => document.getElementById(id);
  const shown = (id) => $(id).getClientRects().length > 0;
  const ids = ['drop-placeholder', 'preview-img', 'batch-list', 'batch-panel', 'progress-panel',
               'result-panel', 'error-msg'];
  return {
    overlay: $('lang-overlay').classList.contains('visible') && shown('lang-overlay'),
    shown: Object.fromEntries(ids.map((id) => [id, shown(id)])),
    error: shown('error-msg') ? $('error-msg').textContent : null,
    info: $('img-info').innerText,
    result: $('result-info').textContent,
    progress_text: $('progress-text').textContent,
    progress_width: parseFloat($('progress-fill').style.width || '0'),
    start_disabled: $('upscale-btn').disabled,
    has_image: $('dropzone').classList.contains('has-image'),
    drag_over: $('dropzone').classList.contains('drag-over'),
    badge: $('gpu-badge').textContent,
    badge_class: $('gpu-badge').className,
    drop_label: $('drop-label').textContent,
    folder: $('batch-outdir-label').textContent,
    items: [...document.querySelectorAll('#batch-list .batch-item')].map((item) =>
      [item.querySelector('.name').textContent, item.querySelector('.status').textContent, item.className, item.id]),
    mode: QM.mode,
    inputs: QM.inputPaths,
    output_path: QM.outputPath,
    output_dir: QM.outputDir,
  };
)JS";

} // namespace qm::e2e
