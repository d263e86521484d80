// Dispatch: one table lookup, then the entry's runner (arguments, body, the
// JSON of its result). This is the program's one catch site: an
// exception escaping a body becomes an error text here, and never reaches GTK,
// WebKit or a worker's loop.
#include "main/dispatcher.hpp"

#include "platform/worker_pool.hpp"

#include "upscaler/command_args.hpp"

#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace qm::app {
namespace {

void answer(platform::Reply& reply, CommandAnswer result) {
    if (result.ok)
        reply.resolve(std::move(result.text));
    else
        reply.reject(std::move(result.text));
}

} // namespace

CommandAnswer run_command(const CommandBodies& bodies, const CommandEntry& command,
                          const platform::AppHandle& app, std::string_view args_json,
                          upscaler::RunControl* control, upscaler::RunBoard* board) {
    try {
        upscaler::RunControl own;
        return command.run(command, {bodies, app, args_json, control ? *control : own, board});
    } catch (const std::bad_alloc&) {
        return {false, "out of memory"};
    } catch (const std::exception& error) {
        return {false, std::string("internal error: ") + error.what()};
    } catch (...) {
        return {false, "internal error"};
    }
}

CommandAnswer run_command(const CommandBodies& bodies, std::string_view name,
                          const platform::AppHandle& app, std::string_view args_json,
                          upscaler::RunControl* control, upscaler::RunBoard* board) {
    const auto* command = find_command(name);
    if (command == nullptr)
        return {false, upscaler::command_not_found_message(name)};
    return run_command(bodies, *command, app, args_json, control, board);
}

Spawner shared_pool_spawner() {
    return
        [](std::function<void()> task) { platform::WorkerPool::shared().submit(std::move(task)); };
}

Dispatcher::Dispatcher(CommandBodies bodies, Spawner spawn)
    : m_bodies(std::make_shared<const CommandBodies>(std::move(bodies))),
      m_board(std::make_shared<upscaler::RunBoard>()), m_spawn(std::move(spawn)) {}

void Dispatcher::dispatch(const platform::AppHandle& app, platform::Invocation invocation) const {
    const auto* command = find_command(invocation.command);
    if (command == nullptr) {
        invocation.reply.reject(upscaler::command_not_found_message(invocation.command));
        return;
    }
    if (command->runs == RunMode::inline_call) {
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
                events(std::string(name), json_text(payload));
            };
        auto control = std::make_shared<upscaler::RunControl>(sink);
        // Only the upscales are runs a cancel (or closing the window) waits for.
        std::optional<upscaler::RunBoard::Entry> entry;
        if (command->is_upscale_run)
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
