// window_soak: the memory of a long session in the real window. Runs the
// application's page, bridge, dispatcher and CPU engine on a private Xvfb
// display (the page world of the end-to-end tests) and does what a user
// does in an afternoon: 30 single-image runs with the default settings, then
// three batches of 20 pictures, then waits idle. After each step it prints
// one JSON object per line: the sum of the proportional set sizes (Pss of
// /proc/PID/smaps_rollup) of this process and all its descendants, and each
// process by name ("ui" for this one, the WebKit web and network processes,
// the private X server) with its anonymous and file-backed parts and the CPU
// time it has used.
//
//   window_soak [--untuned]     --untuned leaves glibc's allocator as it is
//
// QM_SOAK_HOLD="after run 1|idle" keeps the window as it is after those
// steps for QM_SOAK_HOLD_S seconds (default 60), for a look at the
// processes' smaps from outside.
//
// bench/window_soak.sh runs it both ways side by side and checks the targets.
#include "e2e/page_world.hpp"
#include "main/allocator_tuning.hpp"
#include "main/app_config.hpp"
#include "shell/software_painting.hpp"
#include "support/xvfb_display.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace {

using namespace qm::e2e;

// The proportional set of one process from its smaps_rollup, in KiB: all of
// it, and the parts that are anonymous memory (heaps, JavaScript and image
// memory) and file mappings (libraries, fonts, driver files); and the CPU
// time it has used so far (user + system). Zero when the process has gone.
struct Pss {
    long total = 0;
    long anon = 0;
    long file = 0;
    double cpu_s = 0;
    Pss& operator+=(const Pss& other) {
        total += other.total;
        anon += other.anon;
        file += other.file;
        cpu_s += other.cpu_s;
        return *this;
    }
};

std::string stat_after_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos ? std::string() : stat.substr(close + 2);
}

double cpu_seconds(pid_t pid) {
    std::istringstream rest(stat_after_name(pid));
    std::string field;
    // Fields 3 to 13 of stat come before utime and stime.
    for (int i = 0; i < 11; ++i)
        rest >> field;
    unsigned long user = 0, system = 0;
    rest >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Pss pss_of(pid_t pid) {
    Pss pss;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        const auto field = [&](const char* name) { return line.rfind(name, 0) == 0; };
        const auto value = [&] { return std::stol(line.substr(line.find(':') + 1)); };
        if (field("Pss:"))
            pss.total = value();
        else if (field("Pss_Anon:"))
            pss.anon = value();
        else if (field("Pss_File:"))
            pss.file = value();
    }
    pss.cpu_s = cpu_seconds(pid);
    return pss;
}

std::string name_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

pid_t parent_of(pid_t pid) {
    std::istringstream rest(stat_after_name(pid));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// This process ("ui") and every descendant (the web and network processes),
// each under its command name; processes of the same name add up.
std::map<std::string, Pss> pss_by_process() {
    const pid_t self = ::getpid();
    std::map<std::string, Pss> parts{{"ui", pss_of(self)}};
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return parts;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == self)
            continue;
        for (pid_t up = parent_of(pid); up > 1; up = parent_of(up))
            if (up == self) {
                parts[name_of(pid)] += pss_of(pid);
                break;
            }
    }
    ::closedir(proc);
    return parts;
}

void report(const std::string& step, bool tuned) {
    spin_for(std::chrono::milliseconds(1500)); // let freed memory and the web process settle
    Pss total;
    nlohmann::json processes = nlohmann::json::object();
    for (const auto& [name, pss] : pss_by_process()) {
        total += pss;
        processes[name] = {{"pss_mib", pss.total / 1024.0},
                           {"anon_mib", pss.anon / 1024.0},
                           {"file_mib", pss.file / 1024.0},
                           {"cpu_s", pss.cpu_s}};
    }
    nlohmann::json line = {{"step", step},
                           {"tuned", tuned},
                           {"pss_mib", total.total / 1024.0},
                           {"processes", processes}};
    std::cout << line.dump() << std::endl;
    if (const char* hold = std::getenv("QM_SOAK_HOLD");
        hold && ("|" + std::string(hold) + "|").find("|" + step + "|") != std::string::npos) {
        const char* seconds = std::getenv("QM_SOAK_HOLD_S");
        std::cerr << "holding after '" << step << "', pid " << ::getpid() << "\n";
        spin_for(std::chrono::seconds(seconds ? std::atoi(seconds) : 60));
    }
}

bool wait_result(ShellHarness& page) {
    return page.wait_for(
        "document.getElementById('result-panel').getClientRects().length > 0 && !QM.running",
        std::chrono::minutes(3));
}

int soak(bool tuned) {
    PageWorld world;
    world.install_tools(GpuTools::cpu_only);
    const std::string photo = world.path("in/photo_1600x1000.jpg");
    if (!write_photo(photo, 1600, 1000))
        return 1;
    std::vector<std::string> batch;
    for (int i = 0; i < 20; ++i) {
        batch.push_back(world.path("in/batch_" + std::to_string(i) + ".jpg"));
        if (!write_photo(batch.back(), 800 + 16 * i, 600))
            return 1;
    }
    auto opened = world.open(true);
    if (!opened) {
        std::cerr << opened.error() << "\n";
        return 1;
    }
    ShellHarness& page = **opened;
    report("start", tuned);

    world.choosers->answer_open_files({photo});
    if (!page.click("#open-btn") ||
        !page.wait_for("document.getElementById('img-info').innerText.includes('px')"))
        return 1;
    for (int run = 1; run <= 30; ++run) {
        if (!page.click("#upscale-btn") || !wait_result(page)) {
            std::cerr << "run " << run << " did not finish\n";
            return 1;
        }
        if (run == 1 || run % 10 == 0)
            report("after run " + std::to_string(run), tuned);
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
    if (tuned)
        qm::app::tune_allocator_for_images();
    qm::e2e::private_home();
    if (!qm::test::XvfbDisplay::ensure()) {
        std::cerr << "window_soak: Xvfb could not be started\n";
        return 1;
    }
    // As the application does before opening the display.
    qm::shell::prepare_software_painting(qm::app::acceleration);
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "window_soak: no display\n";
        return 1;
    }
    return soak(tuned);
}
