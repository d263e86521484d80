// qm_page_screenshots: writes PNG screenshots of the page's main states as
// the real window shows them, for looking at the design and for the README.
// It runs the application's own configuration, page, bridge, dispatcher and
// CPU engine on a private Xvfb display, with choosers that answer prepared
// paths and a graphics probe that finds only a processor (the truth on a
// machine without a graphics card), in a private home folder that is removed
// afterwards.
//
// Usage: qm_page_screenshots <out-dir>
// Prints each file written; ends with status 1 if a state could not be
// reached (the screenshots taken so far are kept).
#include "e2e/page_world.hpp"

#include "support/xvfb_display.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

namespace {

using namespace qm::e2e;
namespace fs = std::filesystem;

class Shooter {
public:
    Shooter(ShellHarness& page, std::string out_dir)
        : m_page(page), m_out_dir(std::move(out_dir)) {}

    bool ok() const { return m_ok; }

    // Each step stops the remaining ones once one has failed.
    void step(const std::string& what, const std::function<qm::Result<void>()>& action) {
        if (!m_ok)
            return;
        if (auto done = action(); !done) {
            std::cerr << "qm_page_screenshots: " << what << ": " << done.error() << "\n";
            m_ok = false;
        }
    }
    void click(const std::string& selector) {
        step("click " + selector, [&] { return m_page.click(selector); });
    }
    void wait_for(const std::string& condition, std::chrono::milliseconds limit = 30s) {
        step("wait for " + condition, [&]() -> qm::Result<void> {
            if (!m_page.wait_for(condition, limit))
                return qm::make_error("never true");
            return {};
        });
    }
    void script(const std::string& body) {
        step("script", [&]() -> qm::Result<void> {
            auto done = m_page.eval(body);
            if (!done)
                return qm::make_error(done.error());
            return {};
        });
    }
    // Resizes the window and waits until the page has the new size.
    void resize(int width, int height) {
        step("resize", [&]() -> qm::Result<void> {
            gtk_window_resize(m_page.window().window(), width, height);
            const std::string condition = "window.innerWidth === " + std::to_string(width) +
                                          " && window.innerHeight === " + std::to_string(height);
            if (!m_page.wait_for(condition, 10s))
                return qm::make_error("the window never took " + std::to_string(width) + " × " +
                                      std::to_string(height));
            return {};
        });
    }
    void shot(const std::string& name) {
        step("screenshot " + name, [&]() -> qm::Result<void> {
            // The pointer rests on the bare background, so nothing shows a
            // hover look; transitions (up to .4 s) and the fading overlay
            // scroll bars settle before the picture is taken.
            m_page.move_pointer(4, 4);
            spin_for(1200ms);
            const std::string path = m_out_dir + "/" + name;
            auto written = m_page.snapshot(path);
            if (written)
                std::cout << path << "\n";
            return written;
        });
    }

private:
    ShellHarness& m_page;
    std::string m_out_dir;
    bool m_ok = true;
};

const char* const shown_result =
    "document.getElementById('result-panel').getClientRects().length > 0";
const char* const shown_error = "document.getElementById('error-msg').getClientRects().length > 0";

int take_screenshots(const std::string& out_dir) {
    PageWorld world;
    world.install_tools(GpuTools::cpu_only);
    const std::string photo = world.path("in/sunset_1600x1000.jpg");
    const std::vector<std::string> batch = {
        world.path("in/album_cover_front.png"), world.path("in/album_cover_back.jpg"),
        world.path("in/single_artwork_missing.jpg"), world.path("in/tour_poster_2024.jpg"),
        world.path(
            "in/a_very_long_file_name_from_the_camera_IMG_20240612_183412_HDR_edited_final.jpg")};
    for (const auto& [path, width, height] :
         std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>{
             {photo, 1600, 1000},
             {batch[0], 600, 600},
             {batch[1], 640, 640},
             {batch[3], 420, 600},
             {batch[4], 400, 300},
             {world.path("in/vacation.png"), 300, 200}}) {
        if (auto written = write_photo(path, width, height); !written) {
            std::cerr << "qm_page_screenshots: " << written.error() << "\n";
            return 1;
        }
    }

    auto opened = world.open(false);
    if (!opened) {
        std::cerr << "qm_page_screenshots: " << opened.error() << "\n";
        return 1;
    }
    ShellHarness& page = **opened;
    Shooter shooter(page, out_dir);

    // The first start: the language overlay.
    shooter.shot("01-language-overlay.png");
    shooter.click("[data-set-lang=\"de\"]");
    shooter.shot("02-empty-main-screen.png");

    world.choosers->answer_open_files({photo});
    shooter.click("#open-btn");
    shooter.wait_for("document.getElementById('img-info').innerText.includes('px')");
    shooter.shot("03-image-previewed.png");

    // Held before the engine starts, so the progress can be seen.
    world.gate->hold();
    shooter.click("#upscale-btn");
    shooter.step("wait for the run", [&]() -> qm::Result<void> {
        if (!spin_until([&] { return world.gate->arrived() == 1; }))
            return qm::make_error("the run never arrived");
        spin_for(1600ms); // a few ticks of the progress, with the shot's own wait
        return {};
    });
    shooter.shot("04-run-in-progress.png");
    world.gate->release();
    shooter.wait_for(shown_result, 60s);
    shooter.wait_for("document.getElementById('result-img').naturalWidth > 0");
    // Saved, with the handle of the comparison moved to a third.
    world.choosers->answer_save(world.path("out/sunset_cover.jpg"));
    shooter.click("#save-btn");
    shooter.wait_for("document.getElementById('result-info').textContent.endsWith('Saved ✓')", 60s);
    shooter.script("const s = document.getElementById('compare-slider'); s.value = 35;"
                   " s.dispatchEvent(new Event('input')); return null;");
    shooter.shot("05-single-result.png");
    shooter.resize(720, 560);
    shooter.shot("05-single-result-minimum-size.png");
    shooter.resize(900, 700);

    shooter.click("#tab-batch");
    world.choosers->answer_folder(world.path("out/Covers upscaled"));
    shooter.click("#choose-outdir-btn");
    shooter.wait_for("QM.outputDir !== null");
    world.choosers->answer_open_files(batch);
    shooter.click("#open-btn");
    shooter.wait_for("document.querySelectorAll('.batch-item').length === 5");
    shooter.click("#upscale-btn");
    shooter.wait_for(shown_result, 60s);
    shooter.shot("06-batch-after-run.png");
    shooter.resize(720, 560);
    shooter.shot("06-batch-after-run-minimum-size.png");
    shooter.resize(900, 700);

    // A file that vanished between the preview and the start.
    shooter.click("#tab-single");
    world.choosers->answer_open_files({world.path("in/vacation.png")});
    shooter.click("#open-btn");
    shooter.wait_for("document.getElementById('img-info').innerText.includes('px')");
    shooter.step("remove the input", [&]() -> qm::Result<void> {
        std::error_code error;
        fs::remove(world.path("in/vacation.png"), error);
        if (error)
            return qm::make_error(error.message());
        return {};
    });
    shooter.click("#upscale-btn");
    shooter.wait_for(shown_error, 60s);
    shooter.shot("07-error-line.png");

    // A batch of large pictures on the CPU path: true progress with the
    // current file and the time left, the question before leaving a running
    // batch, and the page after a cancel.
    std::vector<std::string> large;
    for (const char* name : {"poster_front", "poster_back", "poster_inlay", "booklet_1",
                             "booklet_2", "booklet_3", "booklet_4", "booklet_5"})
        large.push_back(world.path(std::string("in/") + name + ".png"));
    shooter.step("write the large pictures", [&]() -> qm::Result<void> {
        for (const auto& path : large)
            if (auto written = write_photo(path, 2400, 1800); !written)
                return written;
        return {};
    });
    shooter.click("#tab-batch");
    world.choosers->answer_open_files(large);
    shooter.click("#open-btn");
    shooter.wait_for("document.querySelectorAll('.batch-item').length === 8");
    shooter.script(
        "window.__p = []; QM.T.onEvent('upscale-progress', (e) => window.__p.push(e.payload));"
        " return null;");
    shooter.click("#upscale-btn");
    shooter.wait_for("window.__p.some((p) => p.index === 1 && p.percent >= 20)", 120s);
    shooter.shot("09-batch-real-progress.png");
    shooter.click("#tab-single");
    shooter.wait_for("document.getElementById('confirm-overlay').classList.contains('visible')");
    shooter.shot("10-leave-running-batch-question.png");
    shooter.click("#confirm-no");
    shooter.click("#cancel-btn");
    shooter.wait_for(
        "!QM.running && document.getElementById('run-notice').style.display !== 'none'", 60s);
    shooter.shot("11-batch-cancelled.png");
    shooter.click("#tab-single");
    // The header's switch: the page in English.
    world.choosers->answer_open_files({photo});
    shooter.click("#open-btn");
    shooter.wait_for("document.getElementById('img-info').innerText.includes('1600')");
    shooter.click("#lang-switch");
    shooter.wait_for("document.documentElement.lang === 'en'");
    shooter.shot("08-english.png");
    shooter.resize(720, 560);
    shooter.shot("08-english-minimum-size.png");

    page.close();
    return shooter.ok() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qm_page_screenshots <out-dir>\n";
        return 2;
    }
    const std::string out_dir = fs::absolute(argv[1]).string();
    std::error_code error;
    fs::create_directories(out_dir, error);
    if (error) {
        std::cerr << "qm_page_screenshots: cannot create " << out_dir << ": " << error.message()
                  << "\n";
        return 1;
    }
    // The private home comes before GTK, which reads these folders once.
    qm::e2e::private_home();
    if (!qm::test::XvfbDisplay::ensure()) {
        std::cerr
            << "qm_page_screenshots: Xvfb could not be started (is the xvfb package installed?)\n";
        return 1;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "qm_page_screenshots: no display\n";
        return 1;
    }
    return take_screenshots(out_dir);
}
