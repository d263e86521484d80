// The command dispatcher: the one place every invocation from the page
// arrives. It looks the name up in the command table (command_table.hpp) once
// and runs the entry's runner either at once on the main thread (inline) or as
// a task on the shared worker pool (spawned), answering through the
// invocation's reply with the result's JSON or the error text.
//
// The bodies are a table of functions, so the window (with its choosers), the
// headless engine (whose choosers answer as cancelled) and tests each plug in
// their own; `run_command` is the synchronous core they all share. Nothing
// here touches GTK.
#pragma once

#include "common/result.hpp"
#include "main/command_table.hpp"
#include "platform/app_handle.hpp"
#include "platform/invocation.hpp"
#include "upscaler/gpu_detection.hpp"
#include "upscaler/records.hpp"
#include "upscaler/run_control.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

// One body per command. Each takes its typed arguments (the spawned ones also
// the application handle) and returns its result or an error text. A body may
// throw; the dispatcher turns that into an error text.
struct CommandBodies {
    std::function<Result<void>(const std::string& src, const std::string& dst)> copy_file;
    std::function<upscaler::GpuInfo(const platform::AppHandle&)> detect_gpu;
    std::function<upscaler::GpuProbe(const platform::AppHandle&)> get_gpu_info;
    // The chooser bodies block their worker until the user answers.
    std::function<std::vector<std::string>()> open_files_dialog;
    std::function<std::optional<std::string>()> open_folder_dialog;
    std::function<std::optional<std::string>(const std::string& proposed_name)> save_file_dialog;
    // The upscale bodies report progress to, and are cancelled through, the
    // run's control.
    std::function<Result<upscaler::UpscaleResult>(const platform::AppHandle&,
                                                  upscaler::UpscaleRequest, upscaler::RunControl&)>
        upscale_image;
    std::function<Result<upscaler::BatchResult>(
        const platform::AppHandle&, const upscaler::BatchRequest&, upscaler::RunControl&)>
        upscale_batch;
    // Shows a file (selected) or a folder in the desktop's file manager.
    std::function<Result<void>(const std::string& path)> show_in_folder;
    // The names of the models that can run (list_models).
    std::function<std::vector<std::string>(const platform::AppHandle&)> list_models;
    // Removes the page's own hidden single-image result (discard_result).
    std::function<Result<void>(const platform::AppHandle&, const std::string& path)> discard_result;
};

// The engine's real bodies; the three choosers answer as if cancelled, as
// they do wherever no display can be had. The window replaces them with its
// own. Defined in command_bodies.cpp.
CommandBodies engine_bodies();

// Runs `command`'s runner (its arguments, then its body) on the calling
// thread, whatever the table says about threads. Never throws. Any thread (GTK-bound
// bodies have their own rules).
// An upscale runs under `control` (progress, cancel); a fresh one when absent.
// cancel_upscale cancels every run on `board` and answers {"cancelled": n}.
CommandAnswer run_command(const CommandBodies& bodies, const CommandEntry& command,
                          const platform::AppHandle& app, std::string_view args_json,
                          upscaler::RunControl* control = nullptr,
                          upscaler::RunBoard* board = nullptr);
// The same by name; an unknown name answers "command {name} not found".
CommandAnswer run_command(const CommandBodies& bodies, std::string_view name,
                          const platform::AppHandle& app, std::string_view args_json,
                          upscaler::RunControl* control = nullptr,
                          upscaler::RunBoard* board = nullptr);

// Hands a task to a worker thread. The default is the shared worker pool,
// created on first use.
using Spawner = std::function<void(std::function<void()>)>;
Spawner shared_pool_spawner();

class Dispatcher {
public:
    explicit Dispatcher(CommandBodies bodies, Spawner spawn = shared_pool_spawner());

    // Answers `invocation` through its reply: an unknown name and the inline
    // commands before returning, the spawned commands later from their worker
    // (argument errors included). Keeps nothing of the invocation. Main thread
    // (it runs inline bodies there). An upscale's progress goes to the
    // invocation's event sink.
    void dispatch(const platform::AppHandle& app, platform::Invocation invocation) const;

    // Cancels every upscale running now (as cancel_upscale does); returns
    // how many. Any thread.
    std::size_t cancel_all() const { return m_board->cancel_all(); }
    std::size_t running() const { return m_board->running(); }

private:
    std::shared_ptr<const CommandBodies> m_bodies; // shared with running tasks
    std::shared_ptr<upscaler::RunBoard> m_board;   // the upscales running now
    Spawner m_spawn;
};

} // namespace qm::app
