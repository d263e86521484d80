// Dispatch: table lookup, argument reading through the shared readers, the
// body, and the JSON of its result. This is the program's one catch site: an
// exception escaping a body becomes an error text here, and never reaches GTK,
// WebKit or a worker's loop.
#include "main/dispatcher.hpp"

#include "platform/worker_pool.hpp"

#include <exception>
#include <optional>
#include <new>
#include <utility>

namespace qm::app {
namespace {

using nlohmann::json;

// Every JSON text leaves through here: text that is not UTF-8 (a path from
// the file system, an operating system's message) becomes U+FFFD instead of
// making the writer throw.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

CommandAnswer ok(std::string json_text) {
    return {true, std::move(json_text)};
}

CommandAnswer failed(std::string text) {
    return {false, std::move(text)};
}

std::string optional_path_json(const std::optional<std::string>& path) {
    return path ? dump(*path) : "null";
}

// A body the table names but the caller did not provide.
CommandAnswer not_provided(std::string_view name) {
    return failed("command " + std::string(name) + " is not available here");
}

CommandAnswer run_body(const CommandBodies& bodies, std::string_view name,
                       const platform::AppHandle& app, std::string_view args_json,
                       upscaler::RunControl& control, upscaler::RunBoard* board) {
    if (name == "cancel_upscale") {
        nlohmann::ordered_json answer;
        answer["cancelled"] = board ? board->cancel_all() : 0;
        return ok(dump(answer));
    }
    if (name == "list_models") {
        if (!bodies.list_models)
            return not_provided(name);
        nlohmann::ordered_json answer;
        answer["installed"] = bodies.list_models(app);
        return ok(dump(answer));
    }
    if (name == "discard_result") {
        auto path = upscaler::read_path_arg(name, args_json);
        if (!path)
            return failed(path.error());
        if (!bodies.discard_result)
            return not_provided(name);
        auto removed = bodies.discard_result(app, *path);
        return removed ? ok("null") : failed(removed.error());
    }
    if (name == "copy_file") {
        auto args = upscaler::read_copy_file_args(args_json);
        if (!args)
            return failed(args.error());
        if (!bodies.copy_file)
            return not_provided(name);
        auto copied = bodies.copy_file(args->src, args->dst);
        return copied ? ok("null") : failed(copied.error());
    }
    if (name == "detect_gpu") {
        if (!bodies.detect_gpu)
            return not_provided(name);
        return ok(dump(upscaler::to_json(bodies.detect_gpu(app))));
    }
    if (name == "get_gpu_info") {
        if (!bodies.get_gpu_info)
            return not_provided(name);
        return ok(dump(upscaler::to_json(bodies.get_gpu_info(app))));
    }
    if (name == "open_files_dialog") {
        if (!bodies.open_files_dialog)
            return not_provided(name);
        nlohmann::ordered_json paths = nlohmann::ordered_json::array();
        for (auto& path : bodies.open_files_dialog())
            paths.push_back(std::move(path));
        return ok(dump(paths));
    }
    if (name == "open_folder_dialog") {
        if (!bodies.open_folder_dialog)
            return not_provided(name);
        return ok(optional_path_json(bodies.open_folder_dialog()));
    }
    if (name == "save_file_dialog") {
        auto filename = upscaler::read_save_file_dialog_args(args_json);
        if (!filename)
            return failed(filename.error());
        if (!bodies.save_file_dialog)
            return not_provided(name);
        return ok(optional_path_json(bodies.save_file_dialog(*filename)));
    }
    if (name == "upscale_image") {
        auto request = upscaler::read_upscale_image_args(args_json);
        if (!request)
            return failed(request.error());
        if (!bodies.upscale_image)
            return not_provided(name);
        auto result = bodies.upscale_image(app, std::move(request).value(), control);
        return result ? ok(upscaler::to_json_text(*result)) : failed(result.error());
    }
    if (name == "upscale_batch") {
        auto request = upscaler::read_upscale_batch_args(args_json);
        if (!request)
            return failed(request.error());
        if (!bodies.upscale_batch)
            return not_provided(name);
        auto result = bodies.upscale_batch(app, *request, control);
        return result ? ok(upscaler::to_json_text(*result)) : failed(result.error());
    }
    if (name == "show_in_folder") {
        auto path = upscaler::read_show_in_folder_args(args_json);
        if (!path)
            return failed(path.error());
        if (!bodies.show_in_folder)
            return not_provided(name);
        auto shown = bodies.show_in_folder(*path);
        return shown ? ok("null") : failed(shown.error());
    }
    return failed(upscaler::command_not_found_message(name));
}

void answer(platform::Reply& reply, CommandAnswer result) {
    if (result.ok)
        reply.resolve(std::move(result.text));
    else
        reply.reject(std::move(result.text));
}

} // namespace

CommandAnswer run_command(const CommandBodies& bodies, const upscaler::CommandEntry& command,
                          const platform::AppHandle& app, std::string_view args_json,
                          upscaler::RunControl* control, upscaler::RunBoard* board) {
    try {
        upscaler::RunControl own;
        return run_body(bodies, command.name, app, args_json, control ? *control : own, board);
    } catch (const std::bad_alloc&) {
        return failed("out of memory");
    } catch (const std::exception& error) {
        return failed(std::string("internal error: ") + error.what());
    } catch (...) {
        return failed("internal error");
    }
}

CommandAnswer run_command(const CommandBodies& bodies, std::string_view name,
                          const platform::AppHandle& app, std::string_view args_json,
                          upscaler::RunControl* control, upscaler::RunBoard* board) {
    const auto* command = upscaler::find_command(name);
    if (command == nullptr)
        return failed(upscaler::command_not_found_message(name));
    return run_command(bodies, *command, app, args_json, control, board);
}

Spawner shared_pool_spawner() {
    return [](std::function<void()> task) { platform::WorkerPool::shared().submit(std::move(task)); };
}

Dispatcher::Dispatcher(CommandBodies bodies, Spawner spawn)
    : m_bodies(std::make_shared<const CommandBodies>(std::move(bodies))),
      m_board(std::make_shared<upscaler::RunBoard>()), m_spawn(std::move(spawn)) {}

void Dispatcher::dispatch(const platform::AppHandle& app, platform::Invocation invocation) const {
    const auto* command = upscaler::find_command(invocation.command);
    if (command == nullptr) {
        invocation.reply.reject(upscaler::command_not_found_message(invocation.command));
        return;
    }
    if (command->runs == upscaler::RunMode::inline_call) {
        answer(invocation.reply,
               run_command(*m_bodies, *command, app, invocation.args_json, nullptr, m_board.get()));
        return;
    }
    // The task owns the invocation and its own copy of the handle; the
    // dispatcher keeps nothing and waits for nothing. The run is on the
    // board while it works, so a cancel reaches it.
    auto task = [bodies = m_bodies, board = m_board, command, app,
                 invocation = std::make_shared<platform::Invocation>(std::move(invocation))] {
        upscaler::RunControl::EventSink sink;
        if (invocation->events)
            sink = [events = invocation->events](std::string_view name,
                                                 const nlohmann::ordered_json& payload) {
                events(std::string(name), dump(payload));
            };
        auto control = std::make_shared<upscaler::RunControl>(sink);
        // Only the upscales are runs a cancel (or closing the window) waits for.
        std::optional<upscaler::RunBoard::Entry> entry;
        if (command->name == "upscale_image" || command->name == "upscale_batch")
            entry.emplace(*board, control);
        answer(invocation->reply, run_command(*bodies, *command, app, invocation->args_json,
                                              control.get(), board.get()));
    };
    try {
        m_spawn(std::move(task));
    } catch (...) {
        // No thread could be had; the task (and with it the reply) was
        // dropped, which rejects the page's promise rather than leaving it.
    }
}

} // namespace qm::app
