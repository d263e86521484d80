// qm_startup_probe: starts the application's real window (its configuration,
// embedded page and dispatcher) exactly as the program does, and measures
//   - the time from the process's start to the page's first paint, both as
//     the page's own paint timing reports it (first-contentful-paint) and as
//     the first draw of the view after the page was committed;
//   - the memory of every process of the application (this one and the web
//     and network processes it started): PSS and RSS, a few seconds after load.
// Usage: qm_startup_probe [never|default] [snapshot.png]
// Prints one JSON object. Run it on a display (Xvfb) with XDG folders of its
// own so it leaves nothing behind.
#include "main/app_config.hpp"
#include "main/dispatcher.hpp"
#include "shell/shell_window.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;

// Measures how fast the application's window starts and how much memory it uses, then prints the
// results as one JSON object. The process's start instant is fixed once on both the wall clock and
// the boot clock, and a Probe records the commit, finish and first-draw moments as milliseconds
// after it. Those times come from GTK signal handlers that only run while spin_until turns the
// GLib main context. Once the load finishes and a three-second settle passes, main asks the page
// for its first-contentful-paint time, reads memory under /proc for this process and every
// descendant, and optionally saves a snapshot before printing.
double now_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// When this process started, on the wall clock (milliseconds since 1970).
double process_start_epoch_ms() {
    // Field 22 of /proc/self/stat is the start time in clock ticks since boot.
    std::ifstream stat("/proc/self/stat");
    std::string text;
    std::getline(stat, text);
    // Fields after the command name, which ends with the last ')'.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    // Counting starts at 3 because the first field after the command name is the state, field 3 in
    // the stat numbering.
    for (int index = 3; rest >> field; ++index) {
        if (index == 22) {
            start_ticks = std::stoull(field);
            break;
        }
    }
    // For example, 500 ticks at 100 ticks per second is 5000 ms after boot. If the boot clock now
    // reads 8000 ms, the process has run 3000 ms, and that is subtracted from the current wall
    // time. Precision is one clock tick.
    const double since_boot_ms =
        static_cast<double>(start_ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double running_ms = now_ms(CLOCK_BOOTTIME) - since_boot_ms;
    return now_ms(CLOCK_REALTIME) - running_ms;
}

// Maps each pid under /proc to its parent pid. Entries with non-numeric names, such as "self",
// give atoi 0 and are skipped.
std::map<int, int> parent_of_every_process() {
    std::map<int, int> parents;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The last ')' is searched because the command name itself may contain ')' or spaces. A
        // process that exits before its stat is read gives an empty line and is skipped.
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        int parent = 0;
        // After the state comes the parent pid, field 4.
        rest >> state >> parent;
        parents[pid] = parent;
    }
    closedir(proc);
    return parents;
}

// PSS and RSS (kB) of this process and all its descendants.
json memory_of_all_processes() {
    const auto parents = parent_of_every_process();
    // Breadth-first walk: family grows while it is scanned, so an index is used rather than an
    // iterator, which push_back could invalidate. The root is this process.
    std::vector<int> family = {getpid()};
    for (std::size_t i = 0; i < family.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == family[i])
                family.push_back(pid);
        }
    }
    json processes = json::array();
    long long pss_total = 0;
    long long rss_total = 0;
    for (int pid : family) {
        // If smaps_rollup cannot be read, for example because the process has exited, PSS and RSS
        // stay 0 but the process is still listed.
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        long long pss = 0;
        long long rss = 0;
        while (std::getline(rollup, line)) {
            // rfind with position 0 is a prefix test. stoll skips the leading spaces and stops at
            // the " kB" suffix.
            if (line.rfind("Pss:", 0) == 0)
                pss = std::stoll(line.substr(4));
            else if (line.rfind("Rss:", 0) == 0)
                rss = std::stoll(line.substr(4));
        }
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        processes.push_back({{"pid", pid}, {"name", name}, {"pss_kb", pss}, {"rss_kb", rss}});
        pss_total += pss;
        rss_total += rss;
    }
    return {{"pss_kb", pss_total}, {"rss_kb", rss_total}, {"processes", processes}};
}

// Times are milliseconds after process start on the boot clock. An optional that stays empty means
// the event was never seen and is reported as null.
struct Probe {
    double start_epoch_ms = 0;
    double start_boot_ms = 0; // the same instant on the boot clock
    std::optional<double> committed_ms;
    std::optional<double> finished_ms;
    std::optional<double> first_draw_after_commit_ms;

    double since_start() const { return now_ms(CLOCK_BOOTTIME) - start_boot_ms; }
};

// Runs non-blocking main-context iterations so signal and async callbacks can fire, and sleeps 1
// ms when nothing is pending. It returns on either success or the deadline without telling which.
void spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

int main(int argc, char** argv) {
    Probe probe;
    probe.start_epoch_ms = process_start_epoch_ms();
    // Converts the start instant to the boot clock by subtracting the same elapsed time from the
    // boot clock's current reading.
    probe.start_boot_ms = now_ms(CLOCK_BOOTTIME) - (now_ms(CLOCK_REALTIME) - probe.start_epoch_ms);
    // Any first argument other than "default" selects never.
    const std::string acceleration = argc > 1 ? argv[1] : "never";
    const std::string snapshot_path = argc > 2 ? argv[2] : "";

    // Fails when no display can be opened.
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "no display\n";
        return 1;
    }
    auto config = qm::app::make_shell_config();
    config.acceleration = acceleration == "default"
                              ? qm::shell::HardwareAcceleration::webkit_default
                              : qm::shell::HardwareAcceleration::never;
    // The lambda captures dispatcher by reference, so it must outlive the window. Both live to the
    // end of main.
    const qm::app::Dispatcher dispatcher(qm::app::engine_bodies());
    auto window = qm::shell::ShellWindow::create(
        std::move(config),
        [&dispatcher](const qm::platform::AppHandle& app, qm::platform::Invocation invocation) {
            dispatcher.dispatch(app, std::move(invocation));
        },
        qm::platform::AppHandle::from_current_process());
    if (!window) {
        std::cerr << window.error() << "\n";
        return 1;
    }
    WebKitWebView* view = (*window)->web_view();
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* p = static_cast<Probe*>(data);
                         if (event == WEBKIT_LOAD_COMMITTED)
                             p->committed_ms = p->since_start();
                         if (event == WEBKIT_LOAD_FINISHED)
                             p->finished_ms = p->since_start();
                     }),
                     &probe);
    // Connected after the view's own handler, so the time is taken once the first draw after
    // commit has happened. Returning FALSE lets other handlers still run.
    g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) {
                               auto* p = static_cast<Probe*>(data);
                               if (p->committed_ms && !p->first_draw_after_commit_ms)
                                   p->first_draw_after_commit_ms = p->since_start();
                               return FALSE;
                           }),
                           &probe);

    // Waits at most 30 s for the load to finish, and carries on even if it never does.
    spin_until([&] { return probe.finished_ms.has_value(); }, std::chrono::seconds(30));
    // Let the page settle (its start-up commands answer, caches fill).
    const auto settle_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The 4 s limit exceeds the 3 s settle, so the loop ends on the settle time.
    spin_until([&] { return std::chrono::steady_clock::now() >= settle_until; },
               std::chrono::seconds(4));

    // The page's own paint timing, mapped onto the process's clock.
    std::optional<double> fcp_ms;
    bool fcp_done = false;
    struct FcpState {
        std::optional<double>* fcp;
        bool* done;
        double start_epoch;
    } fcp_state{&fcp_ms, &fcp_done, probe.start_epoch_ms};
    // Run as a function body. timeOrigin plus startTime gives wall-clock milliseconds, or null if
    // no paint entry exists. For example, 1000 + 250 = 1250, from which the callback subtracts the
    // start epoch.
    const char* fcp_script =
        "const entry = performance.getEntriesByName('first-contentful-paint')[0];"
        "return entry ? performance.timeOrigin + entry.startTime : null;";
    webkit_web_view_call_async_javascript_function(
        view, fcp_script, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<FcpState*>(data);
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, nullptr);
            // A null or non-numeric result leaves fcp_ms empty. done is set either way so the wait
            // ends.
            if (value && jsc_value_is_number(value))
                *state->fcp = jsc_value_to_double(value) - state->start_epoch;
            if (value)
                g_object_unref(value);
            *state->done = true;
        },
        &fcp_state);
    spin_until([&] { return fcp_done; }, std::chrono::seconds(10));

    // Taken after the settle and the paint query, so it reflects the loaded page.
    const json memory = memory_of_all_processes();

    if (!snapshot_path.empty()) {
        bool shot = false;
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                // The flag and the path travel together in a heap pair passed as user data.
                auto* state = static_cast<std::pair<bool*, std::string>*>(data);
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                if (surface) {
                    cairo_surface_write_to_png(surface, state->second.c_str());
                    cairo_surface_destroy(surface);
                }
                *state->first = true;
            },
            new std::pair<bool*, std::string>(&shot, snapshot_path));
        spin_until([&] { return shot; }, std::chrono::seconds(10));
    }

    // An empty optional becomes JSON null.
    auto optional_number = [](const std::optional<double>& v) {
        return v ? json(*v) : json(nullptr);
    };
    json report = {
        {"acceleration", acceleration},
        {"committed_ms", optional_number(probe.committed_ms)},
        {"load_finished_ms", optional_number(probe.finished_ms)},
        {"first_draw_after_commit_ms", optional_number(probe.first_draw_after_commit_ms)},
        {"first_contentful_paint_ms", optional_number(fcp_ms)},
        {"memory", memory}};
    // Pretty-printed with two-space indentation on standard output, which is the probe's only
    // output on success.
    std::cout << report.dump(2) << std::endl;
    return 0;
}
