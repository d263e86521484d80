// quillmere-upscaler: the application's entry. Builds the constant
// configuration and the dispatcher (the engine's bodies with the window's
// choosers) and runs the window shell until the window is closed.
#include "main/allocator_tuning.hpp"
#include "main/app_config.hpp"
#include "main/dispatcher.hpp"
#include "platform/worker_pool.hpp"
#include "shell/application.hpp"
#include "shell/choosers.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace {

qm::app::CommandBodies window_bodies() {
    auto bodies = qm::app::engine_bodies();
    bodies.open_files_dialog = &qm::shell::open_files_dialog;
    bodies.open_folder_dialog = &qm::shell::open_folder_dialog;
    bodies.save_file_dialog = &qm::shell::save_file_dialog;
    return bodies;
}

} // namespace

int main(int argc, char** argv) {
    qm::app::tune_allocator_for_images();
    const qm::app::Dispatcher dispatcher(window_bodies());
    const int status = qm::shell::run_application(
        argc, argv, qm::app::make_shell_config(),
        [&dispatcher](const qm::platform::AppHandle& app, qm::platform::Invocation invocation) {
            dispatcher.dispatch(app, std::move(invocation));
        });

    // The window is closed. An upscale still running is cancelled and given a
    // moment to remove its intermediate and partial files. Other commands
    // still running on workers (a chooser) are abandoned (their replies have
    // nowhere to go); ending the process without running static destructors
    // keeps those threads from finding torn-down state.
    dispatcher.cancel_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dispatcher.running() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (qm::platform::WorkerPool::shared().busy_count() > 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    return status;
}
