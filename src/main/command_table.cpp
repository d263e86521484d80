// The command table and each command's runner. A runner reads the command's
// arguments in the entry's order (the first failure is the answer), then
// calls the body the caller plugged in, or answers that it is not available.
#include "main/command_table.hpp"

#include "main/dispatcher.hpp"
#include "upscaler/command_args.hpp"
#include "upscaler/gpu_detection.hpp"
#include "upscaler/records.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace qm::app {
namespace {

CommandAnswer ok(std::string json) {
    return {true, std::move(json)};
}

CommandAnswer failed(std::string text) {
    return {false, std::move(text)};
}

// A body the table names but the caller did not provide.
CommandAnswer not_provided(const CommandEntry& command) {
    return failed("command " + std::string(command.name) + " is not available here");
}

CommandAnswer done(const Result<void>& result) {
    return result ? ok("null") : failed(result.error());
}

std::string optional_path_json(const std::optional<std::string>& path) {
    return path ? json_text(*path) : "null";
}

upscaler::CommandArguments arguments(const CommandEntry& command, const CommandCall& call) {
    return {command.name, command.argument_keys, call.args_json};
}

// ------------------------------------------------------------------ runners

CommandAnswer run_upscale_image(const CommandEntry& command, const CommandCall& call) {
    auto request = arguments(command, call).next_upscale_request();
    if (!request)
        return failed(request.error());
    if (!call.bodies.upscale_image)
        return not_provided(command);
    auto result = call.bodies.upscale_image(call.app, std::move(request).value(), call.control);
    return result ? ok(upscaler::to_json_text(*result)) : failed(result.error());
}

CommandAnswer run_upscale_batch(const CommandEntry& command, const CommandCall& call) {
    auto request = arguments(command, call).next_batch_request();
    if (!request)
        return failed(request.error());
    if (!call.bodies.upscale_batch)
        return not_provided(command);
    auto result = call.bodies.upscale_batch(call.app, *request, call.control);
    return result ? ok(upscaler::to_json_text(*result)) : failed(result.error());
}

CommandAnswer run_cancel_upscale(const CommandEntry&, const CommandCall& call) {
    nlohmann::ordered_json answer;
    answer["cancelled"] = call.board ? call.board->cancel_all() : 0;
    return ok(json_text(answer));
}

CommandAnswer run_detect_gpu(const CommandEntry& command, const CommandCall& call) {
    if (!call.bodies.detect_gpu)
        return not_provided(command);
    return ok(json_text(upscaler::to_json(call.bodies.detect_gpu(call.app))));
}

CommandAnswer run_get_gpu_info(const CommandEntry& command, const CommandCall& call) {
    if (!call.bodies.get_gpu_info)
        return not_provided(command);
    return ok(json_text(upscaler::to_json(call.bodies.get_gpu_info(call.app))));
}

CommandAnswer run_list_models(const CommandEntry& command, const CommandCall& call) {
    if (!call.bodies.list_models)
        return not_provided(command);
    nlohmann::ordered_json answer;
    answer["installed"] = call.bodies.list_models(call.app);
    return ok(json_text(answer));
}

CommandAnswer run_copy_file(const CommandEntry& command, const CommandCall& call) {
    auto args = arguments(command, call);
    auto src = args.next_text();
    if (!src)
        return failed(src.error());
    // dst is only looked at once src is good: the first failure is the answer.
    auto dst = args.next_text();
    if (!dst)
        return failed(dst.error());
    if (!call.bodies.copy_file)
        return not_provided(command);
    return done(call.bodies.copy_file(*src, *dst));
}

CommandAnswer run_discard_result(const CommandEntry& command, const CommandCall& call) {
    auto path = arguments(command, call).next_text();
    if (!path)
        return failed(path.error());
    if (!call.bodies.discard_result)
        return not_provided(command);
    return done(call.bodies.discard_result(call.app, *path));
}

CommandAnswer run_open_files_dialog(const CommandEntry& command, const CommandCall& call) {
    if (!call.bodies.open_files_dialog)
        return not_provided(command);
    nlohmann::ordered_json paths = nlohmann::ordered_json::array();
    for (auto& path : call.bodies.open_files_dialog())
        paths.push_back(std::move(path));
    return ok(json_text(paths));
}

CommandAnswer run_open_folder_dialog(const CommandEntry& command, const CommandCall& call) {
    if (!call.bodies.open_folder_dialog)
        return not_provided(command);
    return ok(optional_path_json(call.bodies.open_folder_dialog()));
}

CommandAnswer run_save_file_dialog(const CommandEntry& command, const CommandCall& call) {
    auto filename = arguments(command, call).next_text();
    if (!filename)
        return failed(filename.error());
    if (!call.bodies.save_file_dialog)
        return not_provided(command);
    return ok(optional_path_json(call.bodies.save_file_dialog(*filename)));
}

CommandAnswer run_show_in_folder(const CommandEntry& command, const CommandCall& call) {
    auto path = arguments(command, call).next_text();
    if (!path)
        return failed(path.error());
    if (!call.bodies.show_in_folder)
        return not_provided(command);
    return done(call.bodies.show_in_folder(*path));
}

// ------------------------------------------------------------------ the table

constexpr std::string_view request_key[] = {"request"};
constexpr std::string_view copy_file_keys[] = {"src", "dst"};
constexpr std::string_view path_key[] = {"path"};
constexpr std::string_view filename_key[] = {"filename"};

constexpr RunMode inline_call = RunMode::inline_call;
constexpr RunMode spawned = RunMode::spawned;

// The engine's usage line lists the entries it marks in this order.
// clang-format off
constexpr CommandEntry commands[] = {
    // name                runs         upscale usage keys            runner
    {"upscale_image",      spawned,     true,  true, request_key,    run_upscale_image},
    {"upscale_batch",      spawned,     true,  true, request_key,    run_upscale_batch},
    {"detect_gpu",         inline_call, false, true, {},             run_detect_gpu},
    {"get_gpu_info",       inline_call, false, true, {},             run_get_gpu_info},
    // Saving re-encodes a large result for seconds: off the interface thread.
    {"copy_file",          spawned,     false, true, copy_file_keys, run_copy_file},
    {"cancel_upscale",     inline_call, false, false, {},            run_cancel_upscale},
    {"list_models",        inline_call, false, false, {},            run_list_models},
    {"discard_result",     inline_call, false, false, path_key,      run_discard_result},
    // The choosers block their worker until the user answers.
    {"open_files_dialog",  spawned,     false, false, {},            run_open_files_dialog},
    {"open_folder_dialog", spawned,     false, false, {},            run_open_folder_dialog},
    {"save_file_dialog",   spawned,     false, false, filename_key,  run_save_file_dialog},
    // Asks the desktop's file manager over the session bus, which may wait.
    {"show_in_folder",     spawned,     false, false, path_key,      run_show_in_folder},
};
// clang-format on

} // namespace

std::span<const CommandEntry> command_table() {
    return commands;
}

const CommandEntry* find_command(std::string_view name) {
    const auto found =
        std::find_if(std::begin(commands), std::end(commands),
                     [name](const CommandEntry& entry) { return entry.name == name; });
    return found == std::end(commands) ? nullptr : found;
}

bool is_known_command(std::string_view name) {
    return find_command(name) != nullptr;
}

std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace qm::app
