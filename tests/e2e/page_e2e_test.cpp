// End to end, on a private Xvfb display: the application's own page in the
// real window, with the real bridge, dispatcher and CPU engine. Choosers
// answer what each test scripted and the graphics tools are stand-ins on a
// PATH of their own; everything else is what a user's session runs. The
// tests click the page with pointer events the way GTK delivers them and
// look at what it shows, at the commands that reached the dispatcher and at
// the files on disk.
#include "e2e/page_world.hpp"

#include "support/xvfb_display.hpp"

#include "imaging/codec.hpp"
#include "imaging/format.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace qm::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string self_executable;

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string uri_of(const std::string& path) {
    const shell::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? uri.get() : "";
}

// Format and size of an image file, read back with the real decoders.
struct Picture {
    std::optional<imaging::ImageFormat> format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

Picture picture_of(const std::string& path) {
    const std::string bytes = file_bytes(path);
    Picture picture;
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    picture.format = imaging::format_from_bytes(view);
    if (auto size = imaging::read_dimensions(view)) {
        picture.width = size->width;
        picture.height = size->height;
    }
    return picture;
}

// Names in `folder` starting with the engine's intermediate prefix.
std::vector<std::string> intermediates_in(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("qm_tmp_", 0) == 0)
            found.push_back(name);
    }
    return found;
}

class PageEndToEnd : public ::testing::Test {
protected:
    std::unique_ptr<ShellHarness> open_page(bool choose_language = true) {
        auto harness = m_world.open(choose_language);
        if (!harness) {
            ADD_FAILURE() << harness.error();
            return nullptr;
        }
        return std::move(harness).value();
    }

    // Evaluates and fails the test on a script error.
    static json eval(ShellHarness& page, const std::string& body) {
        auto value = page.eval(body);
        EXPECT_TRUE(value.ok()) << value.error() << "\nin: " << body;
        return value.ok() ? *value : json();
    }

    static json state(ShellHarness& page) { return eval(page, page_state_script); }

    static void click(ShellHarness& page, const std::string& selector) {
        auto clicked = page.click(selector);
        EXPECT_TRUE(clicked.ok()) << clicked.error();
    }

    static bool wait_for(ShellHarness& page, const std::string& condition,
                         std::chrono::milliseconds limit = 20s) {
        const bool met = page.wait_for(condition, limit);
        EXPECT_TRUE(met) << "never true: " << condition << "\nstate: " << state(page).dump(1);
        return met;
    }

    // Picks `value` in the drop-down `id` as a user's choice does: the value
    // changes and the control reports the change.
    static void choose(ShellHarness& page, const std::string& id, const std::string& value) {
        EXPECT_EQ(
            eval(page,
                 "const e = document.getElementById(" + json(id).dump() +
                     "); e.value = " + json(value).dump() +
                     "; e.dispatchEvent(new Event('change', {bubbles: true})); return e.value;"),
            value);
    }

    // Loads `path` as the single image through the open chooser; true once
    // the Input panel's text holds `shown` (the size it names).
    bool open_single(ShellHarness& page, const std::string& path, const std::string& shown = "px") {
        m_world.choosers->answer_open_files({path});
        click(page, "#open-btn");
        return wait_for(page, "document.getElementById('img-info').innerText.includes(" +
                                  json(shown).dump() + ")");
    }

    // Batch mode with `inputs` listed through the open chooser and `folder`
    // chosen as the output folder.
    bool choose_batch(ShellHarness& page, const std::vector<std::string>& inputs,
                      const std::string& folder) {
        click(page, "#tab-batch");
        m_world.choosers->answer_open_files(inputs);
        click(page, "#open-btn");
        return choose_folder(page, folder) &&
               wait_for(page, "QM.inputPaths.length === " + std::to_string(inputs.size()));
    }

    // `folder` chosen as the batch's output folder through its chooser.
    bool choose_folder(ShellHarness& page, const std::string& folder) {
        m_world.choosers->answer_folder(folder);
        click(page, "#choose-outdir-btn");
        return wait_for(page, "QM.outputDir !== null");
    }

    // Files dragged over the window (the drop zone lights up), then dropped,
    // in the order GTK reports it.
    static bool drag_and_drop(ShellHarness& page, const std::vector<std::string>& uris) {
        page.window().drag_hovered(uris);
        if (!wait_for(page, "document.getElementById('dropzone').classList.contains('drag-over')"))
            return false;
        page.window().drag_left();
        page.window().drag_dropped(uris);
        return true;
    }

    // Starts a run that the gate holds before the engine, so the running
    // page can be looked at; true once the run reached the gate.
    bool start_held(ShellHarness& page) {
        const int before = m_world.gate->arrived();
        m_world.gate->hold();
        click(page, "#upscale-btn");
        return spin_until([&] { return m_world.gate->arrived() == before + 1; });
    }

    static bool wait_for_result(ShellHarness& page, std::chrono::milliseconds limit = 60s) {
        return wait_for(page, "document.getElementById('result-panel').getClientRects().length > 0",
                        limit);
    }

    // Starts a run and waits for its result panel.
    static bool run_to_result(ShellHarness& page, std::chrono::milliseconds limit = 60s) {
        click(page, "#upscale-btn");
        return wait_for_result(page, limit);
    }

    PageWorld m_world;
};

// ---- the language overlay across two runs ----------------------------------

// One run of the window in a child process whose XDG_DATA_HOME is given, so
// local storage lands where the application's identity puts it. `action`:
//   "choose": the overlay's state, a click on the Batch tab under it, a click
//             on "🇬🇧 English", the state again;
//   "look":   the overlay's state and a click on the Batch tab.
// Prints one JSON object.
int language_child(const std::string& data_home, const std::string& action) {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    PageWorld world;
    auto options = world.options();
    // The application's own data and cache folders, found as it finds them.
    options.data_folder.clear();
    options.cache_folder.clear();
    auto page = world.open(std::move(options), false);
    if (!page) {
        std::cerr << page.error() << "\n";
        return 2;
    }
    const std::string look =
        "return {overlay: document.getElementById('lang-overlay').getClientRects().length > 0,"
        " stored: localStorage.getItem('qm_lang'), mode: QM.mode,"
        " start: document.getElementById('upscale-btn').textContent,"
        " label: document.getElementById('drop-label').textContent,"
        " lang: document.documentElement.lang};";
    json report;
    auto before = (*page)->eval(look);
    auto batch_click = (*page)->click("#tab-batch");
    auto after_batch = (*page)->eval(look);
    if (!before || !batch_click || !after_batch) {
        std::cerr << "the page did not answer\n";
        return 3;
    }
    report["before"] = *before;
    report["after_batch_click"] = *after_batch;
    // The click of the action, and the report's key for what follows it.
    const std::map<std::string, std::pair<std::string, std::string>> clicks = {
        {"choose", {"[data-set-lang=\"en\"]", "after_choice"}},
        {"switch", {"#lang-switch", "after_switch"}}};
    if (const auto click = clicks.find(action); click != clicks.end()) {
        const auto& [selector, key] = click->second;
        if (auto clicked = (*page)->click(selector); !clicked) {
            std::cerr << clicked.error() << "\n";
            return 3;
        }
        auto after = (*page)->eval(look);
        if (!after) {
            std::cerr << after.error() << "\n";
            return 3;
        }
        report[key] = *after;
    }
    std::cout << report.dump() << std::endl;
    (*page)->close();
    return 0;
}

json run_language_child(const std::string& data_home, const std::string& action) {
    const char* argv[] = {self_executable.c_str(), "--language-child", data_home.c_str(),
                          action.c_str(), nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                      nullptr, &out, &err, &status, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return nullptr;
    }
    const shell::GCharPtr out_text(out);
    const shell::GCharPtr err_text(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err_text.get();
    return json::parse(out_text.get(), nullptr, false);
}

// The subset of `all` named by the keys of `wanted`.
json picked(const json& all, const json& wanted) {
    json out = json::object();
    for (const auto& [key, value] : wanted.items())
        out[key] = all.contains(key) ? all[key] : json();
    return out;
}

TEST_F(PageEndToEnd, TheLanguageOverlayIsShownOnceAndRememberedAcrossARestart) {
    const std::string data_home = m_world.path("share");
    const json first = run_language_child(data_home, "choose");
    // First start: the overlay covers everything and takes the click meant
    // for the tab beneath it; the choice is stored and the overlay goes.
    const json untouched = {{"overlay", true}, {"stored", nullptr}, {"mode", "single"}};
    EXPECT_EQ(picked(first["before"], untouched), untouched);
    EXPECT_EQ(picked(first["after_batch_click"], untouched), untouched);
    // The choice takes effect at once: the page speaks English.
    EXPECT_EQ(first["after_choice"], json({{"overlay", false},
                                           {"stored", "en"},
                                           {"mode", "single"},
                                           {"start", "⬆ START UPSCALING"},
                                           {"label", "Drop image here"},
                                           {"lang", "en"}}));
    // The choice lives in the data folder named by the application's identity.
    EXPECT_TRUE(fs::is_directory(data_home + "/com.quillmere.upscaler"));

    // Second start with the same data folder: no overlay, English from the
    // first paint, the main screen takes clicks at once; the header's switch
    // goes back to German.
    const json second = run_language_child(data_home, "switch");
    EXPECT_EQ(second["before"], json({{"overlay", false},
                                      {"stored", "en"},
                                      {"mode", "single"},
                                      {"start", "⬆ START UPSCALING"},
                                      {"label", "Drop image here"},
                                      {"lang", "en"}}));
    EXPECT_EQ(picked(second["after_batch_click"], json({{"mode", nullptr}, {"label", nullptr}})),
              json({{"mode", "batch"}, {"label", "Drop images here"}}));
    EXPECT_EQ(second["after_switch"], json({{"overlay", false},
                                            {"stored", "de"},
                                            {"mode", "batch"},
                                            {"start", "⬆ UPSCALING STARTEN"},
                                            {"label", "Bilder hier ablegen"},
                                            {"lang", "de"}}));

    // Third start: German, the specified texts exactly.
    const json third = run_language_child(data_home, "look");
    EXPECT_EQ(third["before"], json({{"overlay", false},
                                     {"stored", "de"},
                                     {"mode", "single"},
                                     {"start", "⬆ UPSCALING STARTEN"},
                                     {"label", "Bild hier ablegen"},
                                     {"lang", "de"}}));

    // Another user's data folder has no choice: the overlay is back.
    const json other = run_language_child(m_world.path("other-share"), "look");
    EXPECT_EQ(picked(other["before"], untouched), untouched);
}

// ---- the GPU badge -----------------------------------------------------------

struct BadgeCase {
    GpuTools tools;
    const char* text;
    const char* css_class;
};

void PrintTo(const BadgeCase& badge, std::ostream* out) {
    *out << badge.text;
}

class GpuBadge : public PageEndToEnd, public ::testing::WithParamInterface<BadgeCase> {};

TEST_P(GpuBadge, ShowsWhatDetectionAnswered) {
    m_world.install_tools(GetParam().tools);
    auto page = open_page();
    ASSERT_TRUE(page);
    const json now = state(*page);
    EXPECT_EQ(now["badge"], GetParam().text);
    EXPECT_EQ(now["badge_class"], GetParam().css_class);
    // The answer changes nothing else.
    EXPECT_EQ(
        eval(*page, "return [document.getElementById('engine-select').value, QM.engineMode];"),
        json({"gpu", "gpu"}));
    EXPECT_EQ(now["error"], nullptr);
    const auto detections = page->invocations().of("detect_gpu");
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_EQ(detections[0].args_json, "{}");
}

std::string badge_case_name(const ::testing::TestParamInfo<BadgeCase>& param_info) {
    switch (param_info.param.tools) {
    case GpuTools::none:
        return "NoTools";
    case GpuTools::nvidia:
        return "Nvidia";
    case GpuTools::nvidia_unnamed:
        return "NvidiaWithoutName";
    case GpuTools::vulkan:
        return "Vulkan";
    case GpuTools::cpu_only:
        return "CpuOnlyVulkan";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(DetectionAnswers, GpuBadge,
                         ::testing::Values(BadgeCase{GpuTools::nvidia, "⚡ NVIDIA GeForce RTX 3060",
                                                     "cuda"},
                                           BadgeCase{GpuTools::nvidia_unnamed, "⚡ CUDA", "cuda"},
                                           BadgeCase{GpuTools::vulkan, "◆ Vulkan", "vulkan"},
                                           BadgeCase{GpuTools::cpu_only, "○ CPU Mode", "cpu"}),
                         badge_case_name);

// ---- a single run ------------------------------------------------------------

TEST_F(PageEndToEnd, ASingleRunFromOpeningToSavingAndReset) {
    const std::string photo = m_world.path("in/sunset.jpg");
    ASSERT_TRUE(write_photo(photo, 640, 400).ok());
    ASSERT_TRUE(write_photo(m_world.path("in/second.png"), 64, 48).ok());
    auto page = open_page();
    ASSERT_TRUE(page);

    // Opening three files in single mode loads only the first.
    m_world.choosers->answer_open_files(
        {photo, m_world.path("in/second.png"), m_world.path("in/third.png")});
    click(*page, "#open-btn");
    ASSERT_TRUE(wait_for(*page, "document.getElementById('img-info').innerText.includes('px')"));
    json now = state(*page);
    EXPECT_EQ(now["info"], "Datei: sunset.jpg\nGröße: 640 × 400 px");
    EXPECT_EQ(now["inputs"], json::array({photo}));
    EXPECT_EQ(now["shown"]["preview-img"], true);
    EXPECT_EQ(now["shown"]["drop-placeholder"], false);
    EXPECT_EQ(now["has_image"], true);
    EXPECT_EQ(now["start_disabled"], false);
    // The preview is drawn from the file's bytes through an object address.
    EXPECT_EQ(eval(*page,
                   "const img = document.getElementById('preview-img');"
                   " return [img.naturalWidth, img.naturalHeight, img.src.startsWith('blob:')];"),
              json({640, 400, true}));

    // With an image loaded, a click on the drop zone opens nothing.
    click(*page, "#dropzone");
    spin_for(300ms);
    EXPECT_EQ(m_world.choosers->calls(), std::vector<std::string>{"open_files_dialog"});

    // 2× through the segmented control; the rest stays at its defaults.
    click(*page, ".seg-btn[data-val=\"2\"]");
    EXPECT_EQ(eval(*page, "return QM.scale;"), 2);

    // Start, held before the engine so the running page can be looked at.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_held(*page));
    now = state(*page);
    EXPECT_EQ(now["shown"]["progress-panel"], true);
    EXPECT_EQ(now["shown"]["result-panel"], false);
    EXPECT_EQ(now["start_disabled"], true);
    EXPECT_EQ(now["progress_text"], "Engine startet...");
    EXPECT_EQ(now["progress_width"], 5);

    const auto runs = page->invocations().of("upscale_image");
    ASSERT_EQ(runs.size(), 1u);
    const auto sent = nlohmann::ordered_json::parse(runs[0].args_json);
    std::vector<std::string> keys;
    for (const auto& [key, value] : sent["request"].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"input_path", "output_path", "model", "scale",
                                              "target_size", "fit_mode", "output_format",
                                              "jpg_quality", "force_cpu"}));
    const json request = json::parse(runs[0].args_json)["request"];
    const std::string hidden = request["output_path"];
    // A hidden file in the home folder, named with the time in milliseconds.
    const std::string hidden_folder = private_home() + "/";
    ASSERT_EQ(hidden.rfind(hidden_folder, 0), 0u) << hidden;
    EXPECT_TRUE(std::regex_match(hidden.substr(hidden_folder.size()),
                                 std::regex(R"(\.qm_upscaler_tmp_\d{13}\.jpg)")))
        << hidden;
    EXPECT_EQ(request, json({{"input_path", photo},
                             {"output_path", hidden},
                             {"model", "realesrgan-x4plus"},
                             {"scale", 2},
                             {"target_size", 3000},
                             {"fit_mode", "fill_black"},
                             {"output_format", "jpg"},
                             {"jpg_quality", 95},
                             {"force_cpu", false}}));

    // The ticker moves in steps below 2 every 800 ms while the engine works.
    spin_for(1800ms);
    now = state(*page);
    const double ticks_at_most = std::ceil(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 0.8);
    // No graphics card here: the ticker never claims a model is loading.
    EXPECT_EQ(now["progress_text"], "Upscaling (CPU)...");
    EXPECT_GT(now["progress_width"].get<double>(), 5.0);
    EXPECT_LT(now["progress_width"].get<double>(), 5.0 + 2.0 * ticks_at_most);
    EXPECT_EQ(now["start_disabled"], true);

    m_world.gate->release();
    ASSERT_TRUE(wait_for_result(*page));
    now = state(*page);
    EXPECT_EQ(now["result"], "✓ 3000 × 3000 px · JPG");
    EXPECT_EQ(now["progress_text"], "Done!");
    EXPECT_EQ(now["progress_width"], 100);
    EXPECT_EQ(now["shown"]["progress-panel"], false);
    EXPECT_EQ(now["start_disabled"], false);
    EXPECT_EQ(now["error"], nullptr);
    EXPECT_EQ(now["output_path"], hidden);
    // The ticker stopped with the answer.
    spin_for(1000ms);
    EXPECT_EQ(state(*page)["progress_width"], 100);

    // The hidden result in the home folder is the real thing, and the
    // engine's intermediate file is gone.
    const Picture result = picture_of(hidden);
    EXPECT_EQ(result.format, imaging::ImageFormat::jpeg);
    EXPECT_EQ(result.width, 3000u);
    EXPECT_EQ(result.height, 3000u);
    EXPECT_TRUE(intermediates_in(m_world.path("tmp")).empty());

    // Save as ".jpg": the copy is re-encoded as JPEG.
    const std::string as_jpg = m_world.path("out/cover.jpg");
    m_world.choosers->answer_save(as_jpg);
    click(*page, "#save-btn");
    ASSERT_TRUE(wait_for(
        *page, "document.getElementById('result-info').textContent.endsWith(' · Saved ✓')"));
    const Picture saved_jpg = picture_of(as_jpg);
    EXPECT_EQ(saved_jpg.format, imaging::ImageFormat::jpeg);
    EXPECT_EQ(saved_jpg.width, 3000u);
    EXPECT_EQ(saved_jpg.height, 3000u);

    // Save as ".png" with PNG chosen now: the proposed name follows the
    // choice of now, and the copy is the hidden file byte for byte.
    choose(*page, "output-format", "png");
    const std::string as_png = m_world.path("out/cover.png");
    m_world.choosers->answer_save(as_png);
    click(*page, "#save-btn");
    ASSERT_TRUE(wait_for(
        *page,
        "document.getElementById('result-info').textContent.endsWith(' · Saved ✓ · Saved ✓')"));
    EXPECT_EQ(file_bytes(as_png), file_bytes(hidden));
    EXPECT_EQ(state(*page)["result"], "✓ 3000 × 3000 px · JPG · Saved ✓ · Saved ✓");

    const auto chooser_calls = m_world.choosers->calls();
    ASSERT_EQ(chooser_calls.size(), 3u);
    EXPECT_TRUE(
        std::regex_match(chooser_calls[1], std::regex(R"(save_file_dialog upscaled_\d{13}\.jpg)")))
        << chooser_calls[1];
    EXPECT_TRUE(
        std::regex_match(chooser_calls[2], std::regex(R"(save_file_dialog upscaled_\d{13}\.png)")))
        << chooser_calls[2];
    const auto copies = page->invocations().of("copy_file");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(json::parse(copies[0].args_json), json({{"src", hidden}, {"dst", as_jpg}}));
    EXPECT_EQ(json::parse(copies[1].args_json), json({{"src", hidden}, {"dst", as_png}}));

    // A cancelled save changes nothing and shows nothing.
    click(*page, "#save-btn");
    ASSERT_TRUE(spin_until([&] { return m_world.choosers->calls().size() == 4; }));
    spin_for(300ms);
    now = state(*page);
    EXPECT_EQ(now["result"], "✓ 3000 × 3000 px · JPG · Saved ✓ · Saved ✓");
    EXPECT_EQ(now["error"], nullptr);
    EXPECT_EQ(page->invocations().of("copy_file").size(), 2u);

    // A copy into a folder that does not exist fails with the system's words.
    m_world.choosers->answer_save(m_world.path("no-such-folder/cover.png"));
    click(*page, "#save-btn");
    ASSERT_TRUE(
        wait_for(*page, "document.getElementById('error-msg').getClientRects().length > 0"));
    now = state(*page);
    EXPECT_EQ(now["error"], "⚠ Save: No such file or directory (os error 2)");
    EXPECT_EQ(now["shown"]["result-panel"], true);

    // "↺ Neues Bild" empties the screen but keeps the settings.
    click(*page, "#reset-btn");
    now = state(*page);
    EXPECT_EQ(now["shown"], json({{"drop-placeholder", true},
                                  {"preview-img", false},
                                  {"batch-list", false},
                                  {"batch-panel", false},
                                  {"progress-panel", false},
                                  {"result-panel", false},
                                  {"error-msg", false}}));
    EXPECT_EQ(now["info"], "No image loaded");
    EXPECT_EQ(now["inputs"], json::array());
    EXPECT_EQ(now["output_path"], nullptr);
    EXPECT_EQ(now["has_image"], false);
    EXPECT_EQ(now["start_disabled"], true);
    EXPECT_EQ(eval(*page, "return [document.getElementById('preview-img').getAttribute('src'),"
                          " document.getElementById('output-format').value, QM.scale];"),
              json({"", "png", 2}));
    // Nothing is loaded now, so the drop zone opens the chooser again.
    click(*page, "#dropzone");
    EXPECT_TRUE(spin_until([&] { return m_world.choosers->calls().size() == 6; }));
}

TEST_F(PageEndToEnd, FailedRunsShowTheErrorLineAndANewStartRepeatsTheRun) {
    const std::string broken = m_world.path("in/broken.jpg");
    {
        std::ofstream out(broken, std::ios::binary);
        out << "these bytes are no picture";
    }
    const std::string photo = m_world.path("in/photo.png");
    ASSERT_TRUE(write_photo(photo, 120, 80).ok());
    auto page = open_page();
    ASSERT_TRUE(page);

    // Bytes no decoder reads are refused when they are opened, and nothing
    // is left for a Start to send.
    m_world.choosers->answer_open_files({broken});
    click(*page, "#open-btn");
    ASSERT_TRUE(
        wait_for(*page, "document.getElementById('error-msg').getClientRects().length > 0"));
    json now = state(*page);
    EXPECT_EQ(now["error"], "⚠ Load failed: Bild kann nicht gelesen werden: broken.jpg");
    EXPECT_EQ(now["info"], "No image loaded");
    EXPECT_EQ(now["start_disabled"], true);
    EXPECT_EQ(now["inputs"], json::array());

    // A picture the web view draws but the engine does not read (a GIF):
    // the run ends with the engine's error.
    const std::string gif = m_world.path("in/tiny.gif");
    {
        static const unsigned char tiny_gif[] = {
            'G', 'I',  'F',  '8',  '9', 'a',  1, 0, 1, 0,   0x80, 0, 0,   0, 0,
            0,   0xff, 0xff, 0xff, '!', 0xf9, 4, 1, 0, 0,   0,    0, ',', 0, 0,
            0,   0,    1,    0,    1,   0,    0, 2, 2, 'D', 1,    0, ';'};
        std::ofstream out(gif, std::ios::binary);
        out.write(reinterpret_cast<const char*>(tiny_gif), sizeof tiny_gif);
    }
    ASSERT_TRUE(open_single(*page, gif, "1 × 1 px"));
    EXPECT_EQ(state(*page)["error"], nullptr); // opening hid the stale line
    click(*page, "#upscale-btn");
    ASSERT_TRUE(
        wait_for(*page, "document.getElementById('error-msg').getClientRects().length > 0", 60s));
    now = state(*page);
    EXPECT_EQ(now["error"].get<std::string>().rfind("⚠ Error: CPU: ", 0), 0u) << now["error"];
    EXPECT_EQ(now["shown"]["progress-panel"], false);
    EXPECT_EQ(now["shown"]["result-panel"], false);
    EXPECT_EQ(now["start_disabled"], false);
    EXPECT_EQ(now["inputs"], json::array({gif}));

    // A file that vanished after the preview.
    ASSERT_TRUE(open_single(*page, photo, "120 × 80 px"));
    EXPECT_EQ(state(*page)["error"], nullptr); // opening hid the line
    const std::string kept = file_bytes(photo);
    fs::remove(photo);
    click(*page, "#upscale-btn");
    ASSERT_TRUE(
        wait_for(*page, "document.getElementById('error-msg').getClientRects().length > 0", 60s));
    now = state(*page);
    EXPECT_EQ(now["error"], "⚠ Error: Input not found: " + photo);
    EXPECT_EQ(now["shown"]["progress-panel"], false);
    EXPECT_EQ(now["shown"]["preview-img"], true); // the inputs stay
    EXPECT_EQ(now["start_disabled"], false);

    // Back in place, a new start repeats the run with the same input.
    {
        std::ofstream out(photo, std::ios::binary);
        out << kept;
    }
    click(*page, "#upscale-btn");
    EXPECT_EQ(state(*page)["error"], nullptr);
    ASSERT_TRUE(wait_for_result(*page));
    EXPECT_EQ(state(*page)["result"], "✓ 3000 × 3000 px · JPG");
    const auto runs = page->invocations().of("upscale_image");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_FALSE(runs[1].ok);
    EXPECT_EQ(json::parse(runs[2].args_json)["request"]["input_path"], photo);
    EXPECT_TRUE(intermediates_in(m_world.path("tmp")).empty());
}

// ---- batches -----------------------------------------------------------------

TEST_F(PageEndToEnd, ABatchWithOneMissingInput) {
    const std::string a = m_world.path("in/a.png");
    const std::string missing = m_world.path("in/missing.jpg");
    const std::string b = m_world.path("in/b.jpg");
    const std::string c = m_world.path("in/c.png");
    ASSERT_TRUE(write_photo(a, 320, 200).ok());
    ASSERT_TRUE(write_photo(b, 300, 300).ok());
    ASSERT_TRUE(write_photo(c, 50, 50).ok());
    const std::string out_dir = m_world.path("out/batch run");
    auto page = open_page();
    ASSERT_TRUE(page);

    click(*page, "#tab-batch");
    json now = state(*page);
    EXPECT_EQ(now["mode"], "batch");
    EXPECT_EQ(now["shown"]["batch-panel"], true);
    EXPECT_EQ(now["drop_label"], "Bilder hier ablegen");
    EXPECT_EQ(now["folder"], "No folder selected");

    ASSERT_TRUE(choose_folder(*page, out_dir));
    EXPECT_EQ(state(*page)["folder"], out_dir);

    m_world.choosers->answer_open_files({a, missing, b});
    click(*page, "#open-btn");
    ASSERT_TRUE(wait_for(*page, "document.querySelectorAll('.batch-item').length === 3"));
    // A drop of a listed file adds nothing, and it ends the highlight.
    ASSERT_TRUE(drag_and_drop(*page, {uri_of(a)}));
    ASSERT_TRUE(
        wait_for(*page, "!document.getElementById('dropzone').classList.contains('drag-over')"));
    now = state(*page);
    EXPECT_EQ(now["items"], json({{"a.png", "⏳", "batch-item", "bi-0"},
                                  {"missing.jpg", "⏳", "batch-item", "bi-1"},
                                  {"b.jpg", "⏳", "batch-item", "bi-2"}}));
    EXPECT_EQ(now["info"], "Bilder: 3 geladen");
    EXPECT_EQ(now["shown"]["batch-list"], true);
    EXPECT_EQ(now["shown"]["drop-placeholder"], false);
    EXPECT_EQ(now["start_disabled"], false);

    // No target size and 2×: the outputs keep the enlarged size.
    choose(*page, "target-size", "");
    click(*page, ".seg-btn[data-val=\"2\"]");
    ASSERT_TRUE(start_held(*page));
    now = state(*page);
    EXPECT_EQ(now["progress_text"], "0 / 3");
    EXPECT_EQ(now["progress_width"], 2);
    EXPECT_EQ(now["start_disabled"], true);
    m_world.gate->release();
    ASSERT_TRUE(wait_for_result(*page));

    now = state(*page);
    EXPECT_EQ(now["items"],
              json({{"a.png", "✓ 640×400", "batch-item done", "bi-0"},
                    {"missing.jpg", "✗ Input not found: " + m_world.path("in/missing.jpg"),
                     "batch-item error", "bi-1"},
                    {"b.jpg", "✓ 600×600", "batch-item done", "bi-2"}}));
    EXPECT_EQ(now["result"], "✓ 2 / 3 · " + out_dir);
    EXPECT_EQ(now["shown"]["progress-panel"], false);
    EXPECT_EQ(now["start_disabled"], false);
    EXPECT_EQ(now["error"], nullptr);

    const auto batches = page->invocations().of("upscale_batch");
    ASSERT_EQ(batches.size(), 1u);
    const auto sent = nlohmann::ordered_json::parse(batches[0].args_json);
    std::vector<std::string> keys;
    for (const auto& [key, value] : sent["request"].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"input_paths", "output_dir", "model", "scale",
                                              "target_size", "fit_mode", "output_format",
                                              "jpg_quality", "force_cpu"}));
    const json request = json::parse(batches[0].args_json)["request"];
    EXPECT_EQ(request["input_paths"], json({a, missing, b}));
    EXPECT_EQ(request["target_size"], nullptr);
    EXPECT_EQ(request["scale"], 2);

    // The files on disk: one per readable input, named after it.
    const Picture first = picture_of(out_dir + "/a_upscaled.jpg");
    EXPECT_EQ(first.format, imaging::ImageFormat::jpeg);
    EXPECT_EQ(first.width, 640u);
    EXPECT_EQ(first.height, 400u);
    const Picture third = picture_of(out_dir + "/b_upscaled.jpg");
    EXPECT_EQ(third.width, 600u);
    EXPECT_EQ(third.height, 600u);
    EXPECT_FALSE(fs::exists(out_dir + "/missing_upscaled.jpg"));
    EXPECT_TRUE(intermediates_in(m_world.path("tmp")).empty());

    // Save in batch mode only points at the folder, once per click.
    click(*page, "#save-btn");
    click(*page, "#save-btn");
    EXPECT_EQ(state(*page)["result"],
              "✓ 2 / 3 · " + out_dir + " · Files in output folder · Files in output folder");
    EXPECT_EQ(m_world.choosers->calls(),
              (std::vector<std::string>{"open_folder_dialog", "open_files_dialog"}));

    // Adding a file after the run sets every status back.
    page->window().drag_dropped({uri_of(c)});
    ASSERT_TRUE(wait_for(*page, "document.querySelectorAll('.batch-item').length === 4"));
    EXPECT_EQ(state(*page)["items"], json({{"a.png", "⏳", "batch-item", "bi-0"},
                                           {"missing.jpg", "⏳", "batch-item", "bi-1"},
                                           {"b.jpg", "⏳", "batch-item", "bi-2"},
                                           {"c.png", "⏳", "batch-item", "bi-3"}}));
}

TEST_F(PageEndToEnd, ABatchWithoutAnOutputFolderIsNotSent) {
    const std::string a = m_world.path("in/a.png");
    ASSERT_TRUE(write_photo(a, 32, 32).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    click(*page, "#tab-batch");
    // A cancelled folder chooser leaves the folder unset, without a message.
    click(*page, "#choose-outdir-btn");
    ASSERT_TRUE(spin_until([&] { return m_world.choosers->calls().size() == 1; }));
    spin_for(300ms);
    json now = state(*page);
    EXPECT_EQ(now["folder"], "No folder selected");
    EXPECT_EQ(now["output_dir"], nullptr);
    EXPECT_EQ(now["error"], nullptr);

    page->window().drag_dropped({uri_of(a)});
    ASSERT_TRUE(wait_for(*page, "document.querySelectorAll('.batch-item').length === 1"));
    click(*page, "#upscale-btn");
    ASSERT_TRUE(
        wait_for(*page, "document.getElementById('error-msg').getClientRects().length > 0"));
    now = state(*page);
    EXPECT_EQ(now["error"], "⚠ Bitte zuerst einen Output-Ordner wählen!");
    EXPECT_EQ(now["shown"]["progress-panel"], false);
    EXPECT_EQ(now["start_disabled"], false);
    EXPECT_EQ(now["items"], json({{"a.png", "⏳", "batch-item", "bi-0"}}));
    spin_for(200ms);
    EXPECT_TRUE(page->invocations().of("upscale_batch").empty());
}

// ---- modes, drops and names ----------------------------------------------------

TEST_F(PageEndToEnd, SwitchingModesClearsTheInputsAndKeepsTheFolder) {
    const std::string a = m_world.path("in/a.png");
    const std::string b = m_world.path("in/b.png");
    ASSERT_TRUE(write_photo(a, 80, 60).ok());
    ASSERT_TRUE(write_photo(b, 60, 80).ok());
    const json empty_screen = {{"drop-placeholder", true}, {"preview-img", false},
                               {"batch-list", false},      {"progress-panel", false},
                               {"result-panel", false},    {"error-msg", false}};
    const auto without_batch_panel = [](json shown) {
        shown.erase("batch-panel");
        return shown;
    };
    const std::string tabs = "return [document.getElementById('tab-single').className,"
                             " document.getElementById('tab-batch').className];";
    auto page = open_page();
    ASSERT_TRUE(page);

    page->window().drag_dropped({uri_of(a)});
    ASSERT_TRUE(
        wait_for(*page, "document.getElementById('img-info').innerText.includes('80 × 60 px')"));

    click(*page, "#tab-batch");
    json now = state(*page);
    EXPECT_EQ(without_batch_panel(now["shown"]), empty_screen);
    EXPECT_EQ(now["shown"]["batch-panel"], true);
    EXPECT_EQ(now["info"], "No image loaded");
    EXPECT_EQ(now["inputs"], json::array());
    EXPECT_EQ(now["start_disabled"], true);
    EXPECT_EQ(now["drop_label"], "Bilder hier ablegen");
    EXPECT_EQ(eval(*page, tabs), json({"mode-tab", "mode-tab active"}));

    ASSERT_TRUE(choose_folder(*page, m_world.path("out")));
    page->window().drag_dropped({uri_of(a), uri_of(b)});
    ASSERT_TRUE(wait_for(*page, "document.querySelectorAll('.batch-item').length === 2"));
    // The tab of the current mode clears the list too.
    click(*page, "#tab-batch");
    now = state(*page);
    EXPECT_EQ(without_batch_panel(now["shown"]), empty_screen);
    EXPECT_EQ(now["items"], json::array());
    EXPECT_EQ(now["output_dir"], m_world.path("out"));

    click(*page, "#tab-single");
    now = state(*page);
    EXPECT_EQ(now["mode"], "single");
    EXPECT_EQ(now["shown"]["batch-panel"], false);
    EXPECT_EQ(now["drop_label"], "Bild hier ablegen");
    EXPECT_EQ(now["output_dir"], m_world.path("out"));
    EXPECT_EQ(eval(*page, tabs), json({"mode-tab active", "mode-tab"}));

    // Back in batch mode the chosen folder is still shown.
    click(*page, "#tab-batch");
    EXPECT_EQ(state(*page)["folder"], m_world.path("out"));
}

TEST_F(PageEndToEnd, ADropWhileAnImageIsShownReplacesIt) {
    const std::string first = m_world.path("in/first.png");
    ASSERT_TRUE(write_photo(first, 320, 200).ok());
    // The dropped files lie outside the page's scope until they are dropped.
    const std::string outside = fs::path(private_home()).parent_path().string() + "/dropped-" +
                                fs::path(m_world.dir()).filename().string();
    fs::create_directories(outside);
    const std::string second = outside + "/second shot.png";
    const std::string third = outside + "/third.png";
    ASSERT_TRUE(write_photo(second, 500, 500).ok());
    ASSERT_TRUE(write_photo(third, 20, 20).ok());
    auto page = open_page();
    ASSERT_TRUE(page);

    ASSERT_TRUE(open_single(*page, first, "320 × 200 px"));
    EXPECT_EQ(eval(*page, "try { await window.__SHELL__.readFileBytes(" + json(second).dump() +
                              "); return 'read'; } catch (e) { return String(e); }"),
              "path not allowed on the configured scope: " + second);

    // Dragged over the window, then dropped, as GTK reports it.
    ASSERT_TRUE(drag_and_drop(*page, {uri_of(second), uri_of(third)}));
    ASSERT_TRUE(
        wait_for(*page, "document.getElementById('img-info').innerText.includes('500 × 500 px')"));
    json now = state(*page);
    EXPECT_EQ(now["info"], "Datei: second shot.png\nGröße: 500 × 500 px");
    EXPECT_EQ(now["inputs"], json::array({second}));
    EXPECT_EQ(now["drag_over"], false);
    EXPECT_EQ(now["has_image"], true);
    EXPECT_EQ(eval(*page, "return document.getElementById('preview-img').naturalWidth;"), 500);

    // The run takes the dropped image.
    ASSERT_TRUE(run_to_result(*page));
    EXPECT_EQ(state(*page)["result"], "✓ 3000 × 3000 px · JPG");
    const auto runs = page->invocations().of("upscale_image");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(json::parse(runs[0].args_json)["request"]["input_path"], second);
    std::error_code ignored;
    fs::remove_all(outside, ignored);
}

// A phone photo stored on its side (EXIF orientation 6, 16 × 24 stored, 24 × 16
// shown): the web view draws it upright and names the upright size, the size
// and orientation the engine's result has. Checked for each format that can
// carry the tag, with the drawn pixels read back through a canvas.
TEST_F(PageEndToEnd, APhotoStoredOnItsSideIsPreviewedUprightWithItsShownSize) {
    auto page = open_page();
    ASSERT_TRUE(page);
    for (const std::string name :
         {"orient_6.jpg", "orient_6.png", "orient_6.webp", "orient_8.jpg"}) {
        const std::string photo = m_world.path("in/" + name);
        fs::create_directories(fs::path(photo).parent_path());
        fs::copy_file(fs::path(QM_FIXTURES_DIR) / "imaging" / name, photo,
                      fs::copy_options::overwrite_existing);
        m_world.choosers->answer_open_files({photo});
        click(*page, "#open-btn");
        ASSERT_TRUE(wait_for(
            *page, "document.getElementById('img-info').innerText.includes('Datei: " + name +
                       "') &&"
                       " document.getElementById('img-info').innerText.includes('px')"))
            << name;
        EXPECT_EQ(state(*page)["info"], "Datei: " + name + "\nGröße: 24 × 16 px") << name;
        // Top left the red block, bottom right the cyan one, as upright.
        EXPECT_EQ(
            eval(
                *page,
                "const img = document.getElementById('preview-img');"
                " const c = document.createElement('canvas'); c.width = 24; c.height = 16;"
                " const g = c.getContext('2d'); g.drawImage(img, 0, 0);"
                " const a = g.getImageData(2, 2, 1, 1).data, b = g.getImageData(21, 13, 1, 1).data;"
                " return [img.naturalWidth, img.naturalHeight, a[0] > 200 && a[1] < 60,"
                " b[0] < 60 && b[2] > 200];"),
            json({24, 16, true, true}))
            << name;
    }
}

TEST_F(PageEndToEnd, FileNamesThatLookLikeMarkupStayText) {
    const std::string name = "<img src=x onerror=window.pwned=1><b>bold.png";
    const std::string photo = m_world.path("in/" + name);
    ASSERT_TRUE(write_photo(photo, 64, 48).ok());
    const std::string folder = m_world.path("out/<i onmouseover=window.pwned=2>folder");
    auto page = open_page();
    ASSERT_TRUE(page);
    const std::string injected =
        "return {elements: document.querySelectorAll('.sidebar img, .sidebar b, .sidebar i,"
        " #batch-list img, #batch-list b').length, pwned: typeof window.pwned};";

    // The Input panel.
    ASSERT_TRUE(open_single(*page, photo));
    EXPECT_EQ(state(*page)["info"], "Datei: " + name + "\nGröße: 64 × 48 px");
    EXPECT_EQ(eval(*page, "return document.querySelector('#img-info span').textContent;"), name);
    EXPECT_EQ(eval(*page, injected), json({{"elements", 0}, {"pwned", "undefined"}}));

    // The error line: the run of a file that vanished names its path.
    const std::string kept = file_bytes(photo);
    fs::remove(photo);
    click(*page, "#upscale-btn");
    ASSERT_TRUE(
        wait_for(*page, "document.getElementById('error-msg').getClientRects().length > 0", 60s));
    EXPECT_EQ(state(*page)["error"], "⚠ Error: Input not found: " + photo);
    EXPECT_EQ(eval(*page, "return document.getElementById('error-msg').children.length;"), 0);
    {
        std::ofstream out(photo, std::ios::binary);
        out << kept;
    }

    // The batch list and the folder label.
    click(*page, "#tab-batch");
    ASSERT_TRUE(choose_folder(*page, folder));
    page->window().drag_dropped({uri_of(photo)});
    ASSERT_TRUE(wait_for(*page, "document.querySelectorAll('.batch-item').length === 1"));
    json now = state(*page);
    EXPECT_EQ(now["folder"], folder);
    EXPECT_EQ(now["items"], json({{name, "⏳", "batch-item", "bi-0"}}));
    ASSERT_TRUE(run_to_result(*page));
    EXPECT_EQ(state(*page)["result"], "✓ 1 / 1 · " + folder);
    EXPECT_EQ(eval(*page, injected), json({{"elements", 0}, {"pwned", "undefined"}}));
    EXPECT_TRUE(fs::exists(folder + "/<img src=x onerror=window.pwned=1><b>bold_3000.jpg"));
}

// ---- load on the bridge ----------------------------------------------------------

TEST_F(PageEndToEnd, TwentyUpscalesAtOnceEachAnswerExactlyOnce) {
    const std::string input = m_world.path("in/small.png");
    ASSERT_TRUE(write_photo(input, 320, 240).ok());
    constexpr int count = 20;
    json requests = json::array();
    for (int i = 0; i < count; ++i) {
        // Two of them name inputs that do not exist.
        const bool missing = i == 7 || i == 13;
        requests.push_back(
            {{"input_path",
              missing ? m_world.path("in/none-" + std::to_string(i) + ".png") : input},
             {"output_path", m_world.path("out/result-" + std::to_string(i) + ".png")},
             {"model", "realesrgan-x4plus"},
             {"scale", 2},
             {"target_size", nullptr},
             {"fit_mode", "none"},
             {"output_format", "png"},
             {"jpg_quality", 95},
             {"force_cpu", true}});
    }
    auto page = open_page(false);
    ASSERT_TRUE(page);
    const auto before = page->invocations().entries().size();
    const json fired = eval(*page, "const requests = " + requests.dump() + R"(;
      const settled = requests.map(() => 0);
      const answers = requests.map(() => null);
      const start = performance.now();
      await Promise.all(requests.map((request, i) =>
        window.__SHELL__.invoke('upscale_image', {request}).then(
          (value) => { settled[i] += 1; answers[i] = {ok: value}; },
          (error) => { settled[i] += 1; answers[i] = {error: String(error)}; })));
      const ms = performance.now() - start;
      // Anything arriving late would show up here.
      await new Promise((resolve) => setTimeout(resolve, 300));
      return {settled, answers, ms};)");
    std::cerr << "[ measure  ] twenty upscales at once: " << fired["ms"].get<double>()
              << " ms, at most " << m_world.gate->most_at_once() << " in the engine together\n";
    EXPECT_EQ(fired["settled"], json(std::vector<int>(count, 1)));
    EXPECT_EQ(m_world.gate->arrived(), count); // each body ran once
    EXPECT_GE(m_world.gate->most_at_once(), 2) << "the runs never overlapped";

    const auto logged = page->invocations().entries();
    ASSERT_EQ(logged.size(), before + count);
    for (int i = 0; i < count; ++i) {
        const std::string output = requests[i]["output_path"];
        const json& answer = fired["answers"][i];
        const auto& entry = logged[before + static_cast<std::size_t>(i)];
        EXPECT_EQ(entry.answers, 1) << i;
        if (i == 7 || i == 13) {
            EXPECT_EQ(answer, json({{"error", "Input not found: " +
                                                  requests[i]["input_path"].get<std::string>()}}))
                << i;
            EXPECT_FALSE(fs::exists(output));
            continue;
        }
        ASSERT_TRUE(answer.contains("ok")) << i << ": " << answer.dump();
        EXPECT_EQ(answer["ok"]["success"], true) << i;
        EXPECT_EQ(answer["ok"]["output_path"], output) << i;
        EXPECT_EQ(answer["ok"]["width"], 640) << i;
        EXPECT_EQ(answer["ok"]["height"], 480) << i;
        const Picture written = picture_of(output);
        EXPECT_EQ(written.format, imaging::ImageFormat::png) << i;
        EXPECT_EQ(written.width, 640u) << i;
        EXPECT_EQ(written.height, 480u) << i;
    }
    EXPECT_TRUE(intermediates_in(m_world.path("tmp")).empty());
}

TEST_F(PageEndToEnd, ThePageKeepsWorkingDuringALongRun) {
    const std::string photo = m_world.path("in/large.jpg");
    // Large enough that the tile stage lasts well beyond the page's sampling.
    ASSERT_TRUE(write_photo(photo, 3000, 2000).ok());
    const std::string small = m_world.path("in/small.png");
    ASSERT_TRUE(write_photo(small, 16, 16).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(open_single(*page, photo, "3000 × 2000 px"));
    // 4× into a 4000 px square as PNG: seconds of work on the processor.
    choose(*page, "target-size", "4000");
    choose(*page, "output-format", "png");
    choose(*page, "fit-mode", "crop_center");
    // The page's own clock: the longest gap between 50 ms timer ticks.
    eval(*page, R"(window.__gaps = {last: performance.now(), longest: 0};
      window.__gapTimer = setInterval(() => {
        const now = performance.now();
        window.__gaps.longest = Math.max(window.__gaps.longest, now - window.__gaps.last);
        window.__gaps.last = now;
      }, 50); return null;)");

    const auto started = std::chrono::steady_clock::now();
    click(*page, "#upscale-btn");
    double slowest_round_trip = 0;
    int round_trips = 0;
    std::set<std::string> labels;
    bool commands_answered = true;
    while (
        !eval(*page, "return document.getElementById('result-panel').getClientRects().length > 0;")
             .get<bool>()) {
        ASSERT_LT(std::chrono::steady_clock::now() - started, 120s) << "the run did not end";
        const auto sent = std::chrono::steady_clock::now();
        const json seen =
            eval(*page, "return document.getElementById('progress-text').textContent;");
        slowest_round_trip = std::max(
            slowest_round_trip,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
        ++round_trips;
        labels.insert(seen.get<std::string>());
        if (round_trips % 10 == 1) {
            // Commands and file reads still answer while the engine works.
            const json other = eval(
                *page, "const bytes = await window.__SHELL__.readFileBytes(" + json(small).dump() +
                           "); let copied = 'no';"
                           " try { await window.__SHELL__.invoke('copy_file', {src: " +
                           json(small).dump() +
                           ", dst: " + json(m_world.path("out/copy.png")).dump() +
                           "}); copied = 'yes'; } catch (e) { copied = String(e); }"
                           " return [bytes.length > 0, copied];");
            commands_answered = commands_answered && other == json({true, "yes"});
        }
        spin_for(100ms);
    }
    const double run_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    const double longest_gap =
        eval(*page, "clearInterval(window.__gapTimer); return window.__gaps.longest;")
            .get<double>();
    std::cerr << "[ measure  ] long run: " << run_ms << " ms; slowest script round trip "
              << slowest_round_trip << " ms over " << round_trips
              << "; longest gap between 50 ms ticks " << longest_gap << " ms\n";
    EXPECT_EQ(state(*page)["result"], "✓ 4000 × 4000 px · PNG");
    EXPECT_GT(run_ms, 1200.0) << "the run was too short to show anything";
    EXPECT_TRUE(commands_answered);
    // The engine's own progress is shown, and no model is claimed on the CPU path.
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                            [](const std::string& label) {
                                return label.rfind("CPU-Upscaling (Lanczos3)... ", 0) == 0;
                            }))
        << "no real progress was shown; labels seen: " << json(labels).dump();
    EXPECT_EQ(labels.count("Loading model..."), 0u);
    EXPECT_LT(slowest_round_trip, 500.0);
    EXPECT_LT(longest_gap, 500.0);
}

// ---- the page's walls --------------------------------------------------------------

// A loopback TCP server that only counts who connects.
class LoopbackServer {
public:
    LoopbackServer() : m_service(shell::GObjectRef<GSocketService>::adopt(g_socket_service_new())) {
        GSocketListener* listener = G_SOCKET_LISTENER(m_service.get());
        GError* raw_error = nullptr;
        m_port = g_socket_listener_add_any_inet_port(listener, nullptr, &raw_error);
        const shell::GErrorPtr error(raw_error);
        EXPECT_FALSE(error) << (error ? error->message : "");
        g_signal_connect(
            m_service.get(), "incoming",
            G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer count) {
                ++*static_cast<int*>(count);
                return FALSE;
            }),
            &m_connections);
        g_socket_service_start(m_service.get());
    }
    ~LoopbackServer() {
        g_socket_service_stop(m_service.get());
        g_socket_listener_close(G_SOCKET_LISTENER(m_service.get()));
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    int connections() const { return m_connections; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    shell::GObjectRef<GSocketService> m_service;
    guint16 m_port = 0;
    int m_connections = 0;
};

// A script that tries to reach the commands both ways, copying `src` to
// `dst` + a suffix: straight through the shell's message handler, and
// through whatever bridge it can see.
std::string invoking_script(const std::string& src, const std::string& dst) {
    return "try { window.webkit.messageHandlers.quillmereShell.postMessage({cmd: 'copy_file', "
           "args: JSON.stringify({src: " +
           json(src).dump() + ", dst: " + json(dst + "-handler").dump() + "})}); } catch (e) {}" +
           " try { (window.__SHELL__ || parent.__SHELL__).invoke('copy_file', {src: " +
           json(src).dump() + ", dst: " + json(dst + "-bridge").dump() + "}); } catch (e) {}";
}

TEST_F(PageEndToEnd, NoFrameReachesTheCommands) {
    const std::string src = m_world.path("in/a.png");
    ASSERT_TRUE(write_photo(src, 8, 8).ok());
    LoopbackServer server;
    auto page = open_page();
    ASSERT_TRUE(page);
    const auto before = page->invocations().entries().size();
    const auto attempt = [&](const std::string& tag) {
        return invoking_script(src, m_world.path("out/" + tag));
    };

    // Frames of every kind a page could make: a foreign address, data: and
    // blob: documents, a srcdoc document, an empty frame written into, and
    // the application's own page in a frame.
    const json framed = eval(*page, "const foreign = " + json(server.url("/frame.html")).dump() +
                                        "; const scripts = " +
                                        json({{"data", attempt("data")},
                                              {"blob", attempt("blob")},
                                              {"srcdoc", attempt("srcdoc")},
                                              {"written", attempt("written")}})
                                            .dump() +
                                        R"(;
      const html = (code) => '<!DOCTYPE html><body><script>' + code + '</' + 'script></body>';
      const add = (setup) => { const f = document.createElement('iframe'); setup(f); document.body.appendChild(f); return f; };
      add((f) => { f.src = foreign; });
      add((f) => { f.src = 'data:text/html,' + encodeURIComponent(html(scripts.data)); });
      add((f) => { f.src = URL.createObjectURL(new Blob([html(scripts.blob)], {type: 'text/html'})); });
      add((f) => { f.srcdoc = html(scripts.srcdoc); });
      const blank = add(() => {});
      const own = add((f) => { f.src = 'quillmere://app/index.html#framed'; });
      await new Promise((resolve) => setTimeout(resolve, 300));
      try {
        const s = blank.contentDocument.createElement('script');
        s.textContent = scripts.written;
        blank.contentDocument.body.appendChild(s);
      } catch (e) {}
      await new Promise((resolve) => setTimeout(resolve, 1500));
      let ownFrame;
      try {
        ownFrame = {loaded: typeof own.contentWindow.QM, bridge: typeof own.contentWindow.__SHELL__};
      } catch (e) { ownFrame = String(e); }
      return {ownFrame, frames: document.querySelectorAll('iframe').length};)");
    spin_for(500ms);
    EXPECT_EQ(framed["frames"], 6);
    // The page's own document in a frame runs, but the bridge is given to the
    // top document only.
    EXPECT_EQ(framed["ownFrame"], json({{"loaded", "object"}, {"bridge", "undefined"}}));
    for (const char* tag : {"data", "blob", "srcdoc", "written"}) {
        EXPECT_FALSE(fs::exists(m_world.path("out/") + tag + "-handler")) << tag;
        EXPECT_FALSE(fs::exists(m_world.path("out/") + tag + "-bridge")) << tag;
    }
    EXPECT_EQ(page->invocations().entries().size(), before);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_STREQ(webkit_web_view_get_uri(page->view()), shell::page_uri);
}

TEST_F(PageEndToEnd, NoSecondViewReachesTheCommandsOrTheFiles) {
    const std::string src = m_world.path("in/a.png");
    ASSERT_TRUE(write_photo(src, 8, 8).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    const auto before = page->invocations().entries().size();

    // The page cannot open a second view: no handler of the window would
    // make one for a window.open, and links and forms aimed at a new window
    // are refused before that.
    EXPECT_FALSE(g_signal_has_handler_pending(
        page->view(), g_signal_lookup("create", WEBKIT_TYPE_WEB_VIEW), 0, FALSE));
    const auto toplevels = [] {
        const shell::BorrowedListPtr list(gtk_window_list_toplevels());
        return g_list_length(list.get());
    };
    const guint windows_before = toplevels();
    const json opened = eval(*page, R"(
      const popup = window.open('quillmere://app/index.html', '_blank');
      const link = document.createElement('a');
      link.href = 'quillmere://app/index.html'; link.target = '_blank'; link.textContent = 'x';
      document.body.appendChild(link); link.click();
      const form = document.createElement('form');
      form.action = 'quillmere://app/index.html'; form.target = '_blank';
      document.body.appendChild(form); form.submit();
      await new Promise((resolve) => setTimeout(resolve, 800));
      return popup === null;)");
    EXPECT_EQ(opened, true);
    EXPECT_EQ(toplevels(), windows_before);

    // Another view in the same web context (the private scheme is registered
    // there) gets neither the page, the files nor the message handler, even
    // when it claims the page's address.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    WebKitWebView* other = WEBKIT_WEB_VIEW(
        webkit_web_view_new_with_context(webkit_web_view_get_context(page->view())));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(other));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(other, shell::page_uri);
    spin_for(1000ms);
    const auto served =
        eval_in(other, "return {script: typeof window.QM, shell: typeof window.__SHELL__};");
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(*served, json({{"script", "undefined"}, {"shell", "undefined"}}));

    const std::string html = "<!DOCTYPE html><body><script>" +
                             invoking_script(src, m_world.path("out/second-view")) +
                             "</script></body>";
    webkit_web_view_load_html(other, html.c_str(), shell::page_uri);
    spin_for(1000ms);
    const auto tried = eval_in(
        other,
        "let read; try { const r = await fetch('quillmere://app/fs?path=' + encodeURIComponent(" +
            json(src).dump() +
            ")); read = r.status; } catch (e) { read = 'failed'; }"
            " return {read, handler: typeof (window.webkit && window.webkit.messageHandlers"
            " && window.webkit.messageHandlers.quillmereShell), shell: typeof window.__SHELL__};");
    ASSERT_TRUE(tried.ok()) << tried.error();
    EXPECT_NE((*tried)["read"], 200);
    EXPECT_EQ((*tried)["handler"], "undefined");
    EXPECT_EQ((*tried)["shell"], "undefined");
    gtk_widget_destroy(window);
    spin_for(200ms);

    EXPECT_FALSE(fs::exists(m_world.path("out/second-view-handler")));
    EXPECT_FALSE(fs::exists(m_world.path("out/second-view-bridge")));
    EXPECT_EQ(page->invocations().entries().size(), before);
    // The application's page still works.
    EXPECT_EQ(eval(*page, "return (await window.__SHELL__.readFileBytes(" + json(src).dump() +
                              ")).length > 0;"),
              true);
}

// ---- files in, result view, saving, layout ----------------------------------

// A folder beside the private home: outside every scope folder of the page.
std::string outside_folder(const PageWorld& world, const std::string& name) {
    const std::string folder = fs::path(private_home()).parent_path().string() + "/" + name + "-" +
                               fs::path(world.dir()).filename().string();
    fs::create_directories(folder);
    return folder;
}

// Files handed to the application (command line, "Open with"): one opens in
// single mode, several as a batch, also from outside the scope folders.
TEST_F(PageEndToEnd, FilesHandedToTheApplicationOpenInTheWindow) {
    const std::string outside = outside_folder(m_world, "handed");
    const std::string camera = outside + "/IMG_0001.JPG";
    const std::string second = outside + "/IMG_0002.JPG";
    ASSERT_TRUE(write_photo(camera, 400, 300).ok());
    ASSERT_TRUE(write_photo(second, 200, 100).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    click(*page, "#tab-batch");

    page->window().open_paths({camera});
    ASSERT_TRUE(
        wait_for(*page, "document.getElementById('img-info').innerText.includes('400 × 300 px')"));
    json now = state(*page);
    EXPECT_EQ(now["mode"], "single");
    EXPECT_EQ(now["inputs"], json::array({camera}));
    EXPECT_EQ(now["info"], "Datei: IMG_0001.JPG\nGröße: 400 × 300 px");
    EXPECT_EQ(now["start_disabled"], false);

    page->window().open_paths({camera, second});
    ASSERT_TRUE(wait_for(*page, "QM.mode === 'batch' && QM.inputPaths.length === 2"));
    now = state(*page);
    EXPECT_EQ(now["items"].size(), 2u);
    EXPECT_EQ(now["info"], "Bilder: 2 geladen");
    std::error_code ignored;
    fs::remove_all(outside, ignored);
}

// A camera's upper-case file picked in the chooser outside the home folder is
// read like a dropped one; a file that is no picture is refused at load time
// and leaves the shown image, the inputs and the next Start as they were.
TEST_F(PageEndToEnd, PickedFilesOutsideTheHomeFolderAndUndecodableOnes) {
    const std::string outside = outside_folder(m_world, "picked");
    const std::string camera = outside + "/IMG_0001.JPG";
    const std::string broken = outside + "/broken.jpg";
    ASSERT_TRUE(write_photo(camera, 480, 320).ok());
    {
        std::ofstream out(broken);
        out << "this is no picture";
    }
    auto page = open_page();
    ASSERT_TRUE(page);
    EXPECT_EQ(eval(*page, "try { await window.__SHELL__.readFileBytes(" + json(camera).dump() +
                              "); return 'read'; } catch (e) { return String(e); }"),
              "path not allowed on the configured scope: " + camera);

    ASSERT_TRUE(open_single(*page, camera, "480 × 320 px"));
    json now = state(*page);
    EXPECT_EQ(now["error"], nullptr);
    EXPECT_EQ(now["inputs"], json::array({camera}));

    m_world.choosers->answer_open_files({broken});
    click(*page, "#open-btn");
    ASSERT_TRUE(
        wait_for(*page, "document.getElementById('error-msg').getClientRects().length > 0"));
    now = state(*page);
    EXPECT_EQ(now["error"], "⚠ Load failed: Bild kann nicht gelesen werden: broken.jpg");
    EXPECT_EQ(now["inputs"], json::array({camera}));
    EXPECT_EQ(now["info"], "Datei: IMG_0001.JPG\nGröße: 480 × 320 px");
    EXPECT_EQ(eval(*page, "return document.getElementById('preview-img').naturalWidth;"), 480);

    // The next Start takes the image the panel shows, and the stale error goes.
    choose(*page, "target-size", "");
    click(*page, ".seg-btn[data-val=\"2\"]");
    click(*page, "#upscale-btn");
    EXPECT_EQ(state(*page)["error"], nullptr);
    ASSERT_TRUE(wait_for_result(*page));
    const auto runs = page->invocations().of("upscale_image");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(json::parse(runs[0].args_json)["request"]["input_path"], camera);
    std::error_code ignored;
    fs::remove_all(outside, ignored);
}

// After a single run the drop zone shows the result over its input at the
// same framing; the handle splits them. Saving runs off the interface thread
// (the page's timers keep firing), then names the saved file and offers it
// in the file manager.
TEST_F(PageEndToEnd, TheResultViewComparesAndASaveKeepsThePageLive) {
    const std::string photo = m_world.path("in/wide.png");
    ASSERT_TRUE(write_photo(photo, 800, 400).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(open_single(*page, photo, "800 × 400 px"));
    choose(*page, "output-format", "png");
    choose(*page, "target-size", "4000");
    ASSERT_TRUE(run_to_result(*page, 90s));
    ASSERT_TRUE(wait_for(*page, "document.getElementById('result-img').naturalWidth > 0", 30s));

    const json view = eval(*page, R"JS(
      const $ = (id) => document.getElementById(id);
      const frame = $('compare-frame').getBoundingClientRect();
      return {compare: $('compare').getClientRects().length > 0,
              preview: $('preview-img').getClientRects().length > 0,
              result: [$('result-img').naturalWidth, $('result-img').naturalHeight],
              before: [$('before-img').naturalWidth, $('before-img').naturalHeight],
              fit: $('before-img').style.objectFit,
              square: Math.abs(frame.width - frame.height) <= 1,
              meta: $('result-meta').textContent};)JS");
    EXPECT_EQ(view["compare"], true);
    EXPECT_EQ(view["preview"], false);
    EXPECT_EQ(view["result"], json({4000, 4000}));
    EXPECT_EQ(view["before"], json({800, 400}));
    EXPECT_EQ(view["fit"], "contain"); // black borders: the input fitted into the square
    EXPECT_EQ(view["square"], true);
    EXPECT_TRUE(
        std::regex_match(view["meta"].get<std::string>(), std::regex(R"(\d+(\.\d)? (KB|MB))")))
        << view["meta"];

    // Dragging the handle to a quarter shows a quarter of the input.
    const json frame =
        eval(*page, "const r = document.getElementById('compare-frame').getBoundingClientRect();"
                    " return [r.left, r.top, r.width, r.height];");
    page->click_at(frame[0].get<double>() + frame[2].get<double>() * 0.25,
                   frame[1].get<double>() + frame[3].get<double>() / 2);
    ASSERT_TRUE(wait_for(
        *page, "Math.abs(parseFloat(document.getElementById('compare-slider').value) - 25) <= 1"));
    // The input is cut off at the handle: three quarters of it hidden.
    EXPECT_EQ(eval(*page, "const c = document.getElementById('before-img').style.clipPath;"
                          " return Math.abs(parseFloat(c.split(' ')[1]) - 75) <= 1;"),
              true);
    // The click on the result view opens no chooser.
    EXPECT_EQ(m_world.choosers->calls(), std::vector<std::string>{"open_files_dialog"});

    // Save the 4000² PNG as JPEG: a re-encode of seconds on a worker, while
    // a 20 ms timer of the page keeps firing.
    const std::string saved = m_world.path("out/cover.jpg");
    m_world.choosers->answer_save(saved);
    eval(
        *page,
        "window.__gap = 0; window.__last = performance.now(); window.__ticker = setInterval(() => {"
        " const now = performance.now(); window.__gap = Math.max(window.__gap, now - "
        "window.__last);"
        " window.__last = now; }, 20);");
    // The window's own loop (this process) must keep turning as well: a
    // 10 ms timer on it records its longest wait.
    struct LoopWatch {
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        double longest_ms = 0;
    } watch;
    const guint watcher = g_timeout_add(
        10,
        +[](gpointer data) -> gboolean {
            auto* w = static_cast<LoopWatch*>(data);
            const auto now = std::chrono::steady_clock::now();
            w->longest_ms = std::max(
                w->longest_ms, std::chrono::duration<double, std::milli>(now - w->last).count());
            w->last = now;
            return G_SOURCE_CONTINUE;
        },
        &watch);
    const auto save_started = std::chrono::steady_clock::now();
    click(*page, "#save-btn");
    ASSERT_TRUE(wait_for(
        *page, "document.getElementById('result-info').textContent.endsWith(' · Saved ✓')", 60s));
    g_source_remove(watcher);
    const double save_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - save_started)
            .count();
    const json gap = eval(*page, "clearInterval(window.__ticker); return window.__gap;");
    const auto copies = page->invocations().of("copy_file");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].ok) << copies[0].text;
    EXPECT_EQ(picture_of(saved).format, imaging::ImageFormat::jpeg);
    // The re-encode alone takes far longer than this; inline on the
    // interface thread it would stop the timer for all of it.
    EXPECT_LT(gap.get<double>(), 300.0)
        << "the page's timer stood still during the save of " << save_ms << " ms";
    EXPECT_LT(watch.longest_ms, 250.0)
        << "the window's loop stood still during the save of " << save_ms << " ms";
    std::cout << "save took " << save_ms << " ms; longest waits: page timer " << gap.get<double>()
              << " ms, window loop " << watch.longest_ms << " ms\n";
    const json after = eval(*page, R"JS(
      const $ = (id) => document.getElementById(id);
      return {saved: $('result-saved').textContent,
              reveal: $('reveal-btn').getClientRects().length > 0 ? $('reveal-btn').textContent : null,
              progress: $('progress-panel').getClientRects().length > 0};)JS");
    EXPECT_EQ(after["saved"], "Gespeichert: " + saved);
    EXPECT_EQ(after["reveal"], "📂 Im Ordner zeigen");
    EXPECT_EQ(after["progress"], false);

    click(*page, "#reveal-btn");
    ASSERT_TRUE(spin_until([&] {
        const auto shown = page->invocations().of("show_in_folder");
        return !shown.empty() && shown[0].answered;
    }));
    EXPECT_EQ(json::parse(page->invocations().of("show_in_folder")[0].args_json),
              json({{"path", saved}}));
    spin_for(200ms); // a failure (no file manager here) shows its line first

    // A new image leaves the result view.
    click(*page, "#reset-btn");
    EXPECT_TRUE(
        wait_for(*page, "document.getElementById('compare').getClientRects().length === 0"));
}

// Ctrl+O opens, Ctrl+Enter starts, Ctrl+S saves a shown result.
TEST_F(PageEndToEnd, KeyboardShortcutsOpenStartAndSave) {
    const std::string photo = m_world.path("in/keys.png");
    ASSERT_TRUE(write_photo(photo, 96, 64).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    const auto press = [&](const std::string& key) {
        eval(*page,
             "document.body.dispatchEvent(new KeyboardEvent('keydown', {key: " + json(key).dump() +
                 ", ctrlKey: true, bubbles: true, cancelable: true})); return null;");
    };
    // Nothing to save and nothing to start yet.
    press("s");
    press("Enter");
    spin_for(300ms);
    EXPECT_TRUE(page->invocations().of("save_file_dialog").empty());
    EXPECT_TRUE(page->invocations().of("upscale_image").empty());

    m_world.choosers->answer_open_files({photo});
    press("o");
    ASSERT_TRUE(
        wait_for(*page, "document.getElementById('img-info').innerText.includes('96 × 64 px')"));
    choose(*page, "target-size", "");
    press("Enter");
    ASSERT_TRUE(wait_for_result(*page));
    EXPECT_EQ(page->invocations().of("upscale_image").size(), 1u);
    press("s"); // the chooser answers as cancelled
    ASSERT_TRUE(spin_until([&] { return m_world.choosers->calls().size() == 2; }));
    EXPECT_EQ(m_world.choosers->calls()[1].rfind("save_file_dialog upscaled_", 0), 0u);
}

// Before the page paints, the window and the view already show its dark
// background; native pop-ups take the theme's dark variant.
TEST_F(PageEndToEnd, TheWindowIsDarkBeforeThePagePaints) {
    auto page = open_page();
    ASSERT_TRUE(page);
    GdkRGBA colour{};
    webkit_web_view_get_background_color(page->view(), &colour);
    EXPECT_EQ(std::lround(colour.red * 255), 0x06);
    EXPECT_EQ(std::lround(colour.green * 255), 0x08);
    EXPECT_EQ(std::lround(colour.blue * 255), 0x10);
    EXPECT_EQ(std::lround(colour.alpha * 255), 255);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    // The page's own background is the same colour.
    EXPECT_EQ(eval(*page, "return getComputedStyle(document.body).backgroundColor;"),
              "rgb(6, 8, 16)");
}

// The action buttons stay in view at the default size and at the minimum,
// in batch mode with the result panel up; only the settings scroll.
TEST_F(PageEndToEnd, TheActionButtonsStayInViewAtEverySize) {
    ASSERT_TRUE(write_photo(m_world.path("in/a.png"), 64, 48).ok());
    ASSERT_TRUE(write_photo(m_world.path("in/b.png"), 48, 64).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(choose_batch(*page, {m_world.path("in/a.png"), m_world.path("in/b.png")},
                             m_world.path("out")));
    choose(*page, "target-size", "");
    ASSERT_TRUE(run_to_result(*page, 90s));
    EXPECT_EQ(eval(*page, "return document.getElementById('reveal-btn').textContent;"),
              "📂 Ordner öffnen");

    const char* in_view = R"JS(
      const inside = (id) => { const r = document.getElementById(id).getBoundingClientRect();
        return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight + 0.5; };
      return {open: inside('open-btn'), start: inside('upscale-btn'), save: inside('save-btn'),
              reveal: inside('reveal-btn'), page_scroll: document.scrollingElement.scrollTop,
              size: [window.innerWidth, window.innerHeight]};)JS";
    for (const auto& [width, height] : {std::pair{900, 700}, std::pair{720, 560}}) {
        gtk_window_resize(page->window().window(), width, height);
        ASSERT_TRUE(wait_for(*page, "window.innerWidth === " + std::to_string(width) +
                                        " && window.innerHeight === " + std::to_string(height)));
        const json seen = eval(*page, in_view);
        EXPECT_EQ(seen, json({{"open", true},
                              {"start", true},
                              {"save", true},
                              {"reveal", true},
                              {"page_scroll", 0},
                              {"size", {width, height}}}))
            << width << " × " << height;
    }
    click(*page, "#reveal-btn");
    ASSERT_TRUE(spin_until([&] { return !page->invocations().of("show_in_folder").empty(); }));
    EXPECT_EQ(json::parse(page->invocations().of("show_in_folder")[0].args_json),
              json({{"path", m_world.path("out")}}));
}

// ---- progress, cancel and closing ------------------------------------------

// Records every progress event and batch entry the page receives, in order.
const char* const record_events_script = R"JS(
  window.__progress = [];
  window.__items = [];
  QM.T.onEvent('upscale-progress', (e) => window.__progress.push(e.payload));
  QM.T.onEvent('batch-item', (e) => window.__items.push(e.payload));
  return true;
)JS";

const char* const press_escape_script = "document.dispatchEvent(new KeyboardEvent('keydown', {key: "
                                        "'Escape', bubbles: true})); return true;";

class RunControlEndToEnd : public PageEndToEnd {
protected:
    // Nothing of this page's runs is left: no intermediate in TMPDIR, and no
    // hidden result of a run that was cancelled.
    void expect_no_files_left(ShellHarness& page) {
        EXPECT_TRUE(intermediates_in(m_world.path("tmp")).empty());
        for (const auto& run : page.invocations().of("upscale_image"))
            if (run.answered && run.text == "cancelled") {
                const std::string hidden = json::parse(run.args_json)["request"]["output_path"];
                EXPECT_FALSE(fs::exists(hidden)) << hidden;
            }
    }
    static bool page_ready_again(ShellHarness& page) {
        return wait_for(page,
                        "document.getElementById('run-notice').textContent === '⏹ Cancelled' &&"
                        " document.getElementById('progress-panel').style.display === 'none' &&"
                        " !document.getElementById('upscale-btn').disabled && !QM.running");
    }
};

TEST_F(RunControlEndToEnd, ProgressEventsArriveInOrderAndReachOneHundred) {
    const std::string photo = m_world.path("in/wide.png");
    ASSERT_TRUE(write_photo(photo, 1100, 600).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(open_single(*page, photo));
    eval(*page, record_events_script);

    // Held before the engine: no real progress yet, so the ticker runs, and
    // on the CPU path (no graphics card here) it never claims a model loads.
    ASSERT_TRUE(start_held(*page));
    spin_for(1800ms);
    EXPECT_EQ(state(*page)["progress_text"], "Upscaling (CPU)...");
    m_world.gate->release();
    ASSERT_TRUE(wait_for_result(*page));

    const json events = eval(*page, "return window.__progress;");
    ASSERT_GE(events.size(), 4u) << events.dump();
    const std::vector<std::string> order = {"cpu", "saving", "fitting", "done"};
    std::size_t stage = 0;
    int last = -1;
    for (const auto& e : events) {
        const std::string name = e["stage"];
        while (stage < order.size() && order[stage] != name)
            ++stage;
        ASSERT_LT(stage, order.size()) << "stage out of order: " << events.dump();
        EXPECT_GE(e["percent"].get<int>(), last) << events.dump();
        last = e["percent"];
        EXPECT_EQ(e["file"], photo);
    }
    EXPECT_EQ(events.back()["stage"], "done");
    EXPECT_EQ(events.back()["percent"], 100);
    // Strips done show as real values between start and end (the 4400 × 2400
    // canvas is a few hundred strips, so the halfway mark is among them).
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const json& e) {
        return e["stage"] == "cpu" && e["percent"] == 40;
    })) << events.dump();
}

TEST_F(RunControlEndToEnd, CancelInTheMiddleOfALongCpuJobLeavesNothingAndANewRunWorks) {
    const std::string big = m_world.path("in/big.png");
    ASSERT_TRUE(write_photo(big, 2000, 1500).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(open_single(*page, big));
    eval(*page, record_events_script);
    click(*page, "#upscale-btn");
    // Some tiles are done: cancel with the button in the progress panel.
    ASSERT_TRUE(
        wait_for(*page, "window.__progress.some((p) => p.stage === 'cpu' && p.percent > 0)", 60s));
    click(*page, "#cancel-btn");
    ASSERT_TRUE(page_ready_again(*page));
    EXPECT_EQ(eval(*page, "return window.__progress.some((p) => p.stage === 'done');"), false);
    EXPECT_EQ(state(*page)["shown"]["result-panel"], false);
    EXPECT_EQ(state(*page)["shown"]["error-msg"], false);
    const auto runs = page->invocations().of("upscale_image");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text, "cancelled");
    const std::string hidden = json::parse(runs[0].args_json)["request"]["output_path"];
    EXPECT_FALSE(fs::exists(hidden));
    expect_no_files_left(*page);

    // A new run on a small image goes through.
    const std::string small = m_world.path("in/small.png");
    ASSERT_TRUE(write_photo(small, 64, 48).ok());
    ASSERT_TRUE(open_single(*page, small));
    ASSERT_TRUE(run_to_result(*page));
    EXPECT_EQ(eval(*page, "return document.getElementById('run-notice').style.display;"), "none");
}

// A neural program that never ends (a stand-in beside the executable, with a
// stand-in vulkaninfo naming a card): Esc ends its whole process group.
TEST_F(RunControlEndToEnd, EscEndsANeuralProgramThatNeverEnds) {
    const std::string app = m_world.path("app");
    fs::create_directories(app + "/models");
    for (const char* ext : {".param", ".bin"})
        std::ofstream(app + "/models/realesrgan-x4plus" + ext) << "stand-in";
    const std::string marks = m_world.path("marks");
    fs::create_directories(marks);
    {
        std::ofstream script(app + "/realesrgan-ncnn-vulkan");
        script << "#!/bin/sh\n"
                  "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                  "echo partial > \"$out\"\n"
                  "/bin/sleep 1000 &\n"
                  "echo $! > '"
               << marks
               << "/helper.pid'\n"
                  "echo $$ > '"
               << marks
               << "/program.pid'\n"
                  "echo '0.00%' >&2; echo '25.00%' >&2\n"
                  "wait\n";
    }
    fs::permissions(app + "/realesrgan-ncnn-vulkan", fs::perms::owner_all);
    m_world.install_tools(GpuTools::vulkan);
    auto options = m_world.options();
    options.executable = app + "/quillmere-upscaler";
    auto opened = m_world.open(std::move(options));
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& page = **opened;
    const std::string photo = m_world.path("in/photo.png");
    ASSERT_TRUE(write_photo(photo, 64, 48).ok());
    ASSERT_TRUE(open_single(page, photo));
    eval(page, record_events_script);
    click(page, "#upscale-btn");
    ASSERT_TRUE(wait_for(
        page, "window.__progress.some((p) => p.stage === 'gpu' && p.percent === 22)", 30s));
    EXPECT_EQ(state(page)["progress_text"], "KI-Upscaling... 22%");
    EXPECT_FALSE(intermediates_in(m_world.path("tmp")).empty()) << "the program's partial output";

    eval(page, press_escape_script);
    ASSERT_TRUE(page_ready_again(page));
    for (const char* name : {"helper.pid", "program.pid"}) {
        const pid_t pid = std::stoi(file_bytes(marks + "/" + name));
        EXPECT_TRUE(spin_until(
            [&] {
                return ::kill(pid, 0) != 0 ||
                       file_bytes("/proc/" + std::to_string(pid) + "/stat").find(") Z ") !=
                           std::string::npos;
            },
            5s))
            << name << " still runs";
    }
    expect_no_files_left(page);
}

TEST_F(RunControlEndToEnd, CancelBetweenBatchItemsKeepsTheFinishedOnes) {
    const std::vector<std::string> inputs = {m_world.path("in/a.png"), m_world.path("in/b.png"),
                                             m_world.path("in/c.png")};
    ASSERT_TRUE(write_photo(inputs[0], 64, 48).ok());
    ASSERT_TRUE(write_photo(inputs[1], 1800, 1400).ok());
    ASSERT_TRUE(write_photo(inputs[2], 1800, 1400).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(choose_batch(*page, inputs, m_world.path("out")));
    eval(*page, record_events_script);
    click(*page, "#upscale-btn");
    // The first entry is finished and shown; the second is being worked on.
    ASSERT_TRUE(wait_for(*page,
                         "window.__items.length === 1 && "
                         "window.__progress.some((p) => p.index === 1 && p.percent > 0)",
                         60s));
    json now = state(*page);
    EXPECT_EQ(now["items"][0][1], "✓ 3000×3000");
    EXPECT_NE(now["progress_text"].get<std::string>().find("2 / 3"), std::string::npos)
        << now.dump();
    click(*page, "#cancel-btn");
    ASSERT_TRUE(page_ready_again(*page));
    now = state(*page);
    EXPECT_EQ(now["items"][0][1], "✓ 3000×3000");
    EXPECT_EQ(now["items"][1][1], "⏳");
    EXPECT_EQ(now["items"][2][1], "⏳");
    std::vector<std::string> outputs;
    for (const auto& entry : fs::directory_iterator(m_world.path("out")))
        outputs.push_back(entry.path().filename().string());
    EXPECT_EQ(outputs, std::vector<std::string>{"a_3000.jpg"});
    EXPECT_EQ(eval(*page, "return window.__items[0].result.success;"), true);
    expect_no_files_left(*page);
}

TEST_F(RunControlEndToEnd, AFailedBatchEntryShowsItsReason) {
    auto page = open_page();
    ASSERT_TRUE(page);
    const std::string good = m_world.path("in/good.png");
    ASSERT_TRUE(write_photo(good, 40, 30).ok());
    const std::string broken = m_world.path("in/broken.png");
    std::ofstream(broken) << "not a picture";
    ASSERT_TRUE(choose_batch(*page, {broken, good}, m_world.path("out")));
    ASSERT_TRUE(run_to_result(*page));
    const json items = state(*page)["items"];
    const std::string failed = items[0][1];
    EXPECT_EQ(failed.rfind("✗ CPU: Bild laden fehlgeschlagen", 0), 0u) << failed;
    EXPECT_EQ(items[1][1], "✓ 3000×3000");
}

TEST_F(RunControlEndToEnd, SwitchingModesDuringARunAsksFirstThenCancels) {
    const std::string big = m_world.path("in/big.png");
    ASSERT_TRUE(write_photo(big, 2000, 1500).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(open_single(*page, big));
    // Held before the engine, so the run lasts as long as the questions.
    ASSERT_TRUE(start_held(*page));
    click(*page, "#tab-batch");
    ASSERT_TRUE(wait_for(
        *page, "document.getElementById('confirm-overlay').classList.contains('visible')"));
    click(*page, "#confirm-no");
    EXPECT_EQ(eval(*page, "return [QM.mode, QM.running];"), json({"single", true}));
    click(*page, "#tab-batch");
    ASSERT_TRUE(wait_for(
        *page, "document.getElementById('confirm-overlay').classList.contains('visible')"));
    click(*page, "#confirm-yes");
    ASSERT_TRUE(wait_for(*page, "QM.mode === 'batch' && !QM.running"));
    m_world.gate->release();
    const auto runs = page->invocations().of("upscale_image");
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_TRUE(
        spin_until([&] { return page->invocations().of("upscale_image")[0].answered; }, 30s));
    EXPECT_EQ(page->invocations().of("upscale_image")[0].text, "cancelled");
    expect_no_files_left(*page);
}

// Closing the window: during a run, and with a result never saved, the page
// asks first; after Save it closes at once and the hidden result goes.
TEST_F(RunControlEndToEnd, ClosingAsksFirstWhileRunningOrUnsaved) {
    const std::string big = m_world.path("in/big.png");
    ASSERT_TRUE(write_photo(big, 2000, 1500).ok());
    auto page = open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(open_single(*page, big));
    // Held before the engine, so the run lasts as long as the test needs.
    ASSERT_TRUE(start_held(*page));
    ASSERT_TRUE(spin_until([&] { return page->window().close_guard() == "running"; }));
    gtk_window_close(page->window().window());
    ASSERT_TRUE(wait_for(
        *page, "document.getElementById('confirm-overlay').classList.contains('visible')"));
    EXPECT_FALSE(page->window().closed());
    click(*page, "#confirm-no");
    EXPECT_FALSE(page->window().closed());
    EXPECT_EQ(eval(*page, "return QM.running;"), true);

    // Cancelled (the engine sees it as soon as the gate opens), then a small
    // run whose result is never saved.
    click(*page, "#cancel-btn");
    m_world.gate->release();
    ASSERT_TRUE(page_ready_again(*page));
    const std::string small = m_world.path("in/small.png");
    ASSERT_TRUE(write_photo(small, 64, 48).ok());
    ASSERT_TRUE(open_single(*page, small));
    ASSERT_TRUE(run_to_result(*page));
    const std::string hidden = eval(*page, "return QM.outputPath;");
    EXPECT_TRUE(fs::exists(hidden));
    ASSERT_TRUE(spin_until([&] { return page->window().close_guard() == "unsaved"; }));

    // Reset asks too; declining keeps the result.
    click(*page, "#reset-btn");
    ASSERT_TRUE(wait_for(
        *page, "document.getElementById('confirm-overlay').classList.contains('visible')"));
    click(*page, "#confirm-no");
    EXPECT_TRUE(fs::exists(hidden));

    gtk_window_close(page->window().window());
    ASSERT_TRUE(wait_for(
        *page, "document.getElementById('confirm-overlay').classList.contains('visible')"));
    EXPECT_NE(eval(*page, "return document.getElementById('confirm-text').textContent;")
                  .get<std::string>()
                  .find("nicht gespeichert"),
              std::string::npos);
    // Clicked from the page itself: the window goes away while a pointer
    // click would still be waiting for its arrival.
    eval(*page,
         "setTimeout(() => document.getElementById('confirm-yes').click(), 50); return true;");
    EXPECT_TRUE(spin_until([&] { return page->window().closed(); }, 10s));
    EXPECT_FALSE(fs::exists(hidden));
    EXPECT_TRUE(intermediates_in(m_world.path("tmp")).empty());
}

// With no graphics card, the header and the model control say what will
// happen; models whose files are not installed are marked.
TEST_F(RunControlEndToEnd, WithoutAGraphicsCardTheChoiceSaysSo) {
    auto page = open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(wait_for(*page, "QM.gpuAvailable === false && QM.installedModels !== null"));
    const json look = eval(*page, R"JS(
      const gpu = document.querySelector('#engine-select option[value="gpu"]');
      return {gpu: gpu.textContent, hint: document.getElementById('engine-hint').textContent,
              hint_shown: document.getElementById('engine-hint').style.display !== 'none',
              model_disabled: document.getElementById('model').disabled,
              models: [...document.getElementById('model').options].map((o) => [o.value, o.textContent, o.disabled]),
              installed: QM.installedModels};
    )JS");
    EXPECT_EQ(look["gpu"], "⚡ GPU — keine Grafikkarte → CPU");
    EXPECT_EQ(look["hint_shown"], true);
    EXPECT_NE(look["hint"].get<std::string>().find("KI-Modelle brauchen eine GPU"),
              std::string::npos);
    EXPECT_EQ(look["model_disabled"], true);
    for (const auto& model : look["models"]) {
        const bool installed = std::find(look["installed"].begin(), look["installed"].end(),
                                         model[0]) != look["installed"].end();
        EXPECT_EQ(model[2], !installed) << model.dump();
        EXPECT_EQ(model[1].get<std::string>().find("(nicht installiert)") != std::string::npos,
                  !installed)
            << model.dump();
    }
}

} // namespace
} // namespace qm::e2e

int main(int argc, char** argv) {
    qm::e2e::self_executable = argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return RUN_ALL_TESTS();
    }
    // The private home comes before GTK, which reads these folders once.
    qm::e2e::private_home();
    // A child for the language test inherits the parent's display.
    const bool child = argc == 4 && std::strcmp(argv[1], "--language-child") == 0;
    if (child) {
        if (!gtk_init_check(&argc, &argv))
            return 1;
        return qm::e2e::language_child(argv[2], argv[3]);
    }
    if (!qm::test::XvfbDisplay::ensure()) {
        std::cerr << "Xvfb could not be started\n";
        return 1;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "no display\n";
        return 1;
    }
    return RUN_ALL_TESTS();
}
