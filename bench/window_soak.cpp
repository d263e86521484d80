// window_soak: the memory of a long session in the real window. Runs the
// application's page, bridge, dispatcher and CPU engine on a private Xvfb
// display (the page world of the end-to-end tests) and does what a user
// does in an afternoon: 30 single-image runs with the default settings, then
// three batches of 20 pictures, then waits idle. After each step it sums the
// proportional set size (Pss of /proc/PID/smaps_rollup) of this process and
// its WebKit child processes, and prints one JSON object per line.
//
//   window_soak [--untuned]     --untuned leaves glibc's allocator as it is
//
// bench/window_soak.sh runs it both ways side by side and checks the targets.
#include "e2e/page_world.hpp"
#include "main/allocator_tuning.hpp"
#include "support/xvfb_display.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using namespace qm::e2e;

// Pss in KiB from one smaps_rollup, 0 when it cannot be read.
long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Pss:", 0) == 0)
            return std::stol(line.substr(4));
    return 0;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// This process and every descendant (the web and network processes).
long total_pss_kib() {
    const pid_t self = ::getpid();
    long total = pss_kib(self);
    DIR* proc = ::opendir("/proc");
    if (!proc) return total;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == self) continue;
        for (pid_t up = parent_of(pid); up > 1; up = parent_of(up))
            if (up == self) {
                total += pss_kib(pid);
                break;
            }
    }
    ::closedir(proc);
    return total;
}

void report(const std::string& step, bool tuned) {
    spin_for(std::chrono::milliseconds(1500)); // let freed memory and the web process settle
    nlohmann::json line = {{"step", step}, {"tuned", tuned}, {"pss_mib", total_pss_kib() / 1024.0}};
    std::cout << line.dump() << std::endl;
}

bool wait_result(ShellHarness& page) {
    return page.wait_for("document.getElementById('result-panel').getClientRects().length > 0 && !QM.running",
                         std::chrono::minutes(3));
}

int soak(bool tuned) {
    PageWorld world;
    world.install_tools(GpuTools::cpu_only);
    const std::string photo = world.path("in/photo_1600x1000.jpg");
    if (!write_photo(photo, 1600, 1000)) return 1;
    std::vector<std::string> batch;
    for (int i = 0; i < 20; ++i) {
        batch.push_back(world.path("in/batch_" + std::to_string(i) + ".jpg"));
        if (!write_photo(batch.back(), 800 + 16 * i, 600)) return 1;
    }
    auto opened = world.open(true);
    if (!opened) {
        std::cerr << opened.error() << "\n";
        return 1;
    }
    ShellHarness& page = **opened;
    report("start", tuned);

    world.choosers->answer_open_files({photo});
    if (!page.click("#open-btn") || !page.wait_for("document.getElementById('img-info').innerText.includes('px')"))
        return 1;
    for (int run = 1; run <= 30; ++run) {
        if (!page.click("#upscale-btn") || !wait_result(page)) {
            std::cerr << "run " << run << " did not finish\n";
            return 1;
        }
        if (run == 1 || run % 10 == 0) report("after run " + std::to_string(run), tuned);
    }
    (void)page.click("#tab-batch");
    for (int b = 1; b <= 3; ++b) {
        world.choosers->answer_folder(world.path("out/batch" + std::to_string(b)));
        world.choosers->answer_open_files(batch);
        if (!page.click("#choose-outdir-btn") || !page.wait_for("QM.outputDir !== null") ||
            !page.click("#open-btn") || !page.wait_for("QM.inputPaths.length === 20") ||
            !page.click("#upscale-btn") || !wait_result(page)) {
            std::cerr << "batch " << b << " did not finish\n";
            return 1;
        }
        report("after batch " + std::to_string(b), tuned);
        (void)page.click("#reset-btn");
    }
    spin_for(std::chrono::seconds(5));
    report("idle", tuned);
    page.close();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool tuned = !(argc == 2 && std::strcmp(argv[1], "--untuned") == 0);
    if (tuned) qm::app::tune_allocator_for_images();
    qm::e2e::private_home();
    if (!qm::test::XvfbDisplay::ensure()) {
        std::cerr << "window_soak: Xvfb could not be started\n";
        return 1;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "window_soak: no display\n";
        return 1;
    }
    return soak(tuned);
}
