// The command table's names and arguments, and the reading of a command's
// argument object into typed values, shared by the dispatcher and the
// headless engine command so both answer with the same texts:
//   "command {} not found"
//   "invalid args `{key}` for command `{command}`: {detail}"
// where the detail is "command {command} missing required key {key}" for an
// absent key, or the value reader's own description of the mismatch.
// Arguments are read in the table's order and the first failure is the one
// reported. Every function here answers with a value or an error text and
// never throws (barring memory exhaustion). Any thread.
#pragma once

#include "common/result.hpp"
#include "upscaler/records.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::upscaler {

enum class RunMode : std::uint8_t {
    inline_call, // on the user-interface thread, inside the dispatch call
    spawned,     // as one task on the worker pool
};

struct CommandEntry {
    std::string_view name;
    RunMode runs;
    // The keys the command reads from its argument object, in reading order.
    std::span<const std::string_view> argument_keys;
};

// The nine commands, fixed at build time.
std::span<const CommandEntry> command_table();
// The entry whose name matches exactly (case-sensitively), or null.
const CommandEntry* find_command(std::string_view name);
bool is_known_command(std::string_view name);

// "command {name} not found"
std::string command_not_found_message(std::string_view name);
// "command {command} missing required key {key}"
std::string missing_key_detail(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view detail);

// Argument readers. `args_json` is the JSON text of the whole argument
// object, e.g. {"request": {...}}. Keys no argument reads are ignored; a key
// given twice counts with its last value, as in any JSON object. Text that is
// not an object holds no keys, so the first argument is reported missing;
// malformed JSON is reported against the first argument with the parser's
// description. detect_gpu, get_gpu_info, open_files_dialog and
// open_folder_dialog take no arguments and ignore their argument object
// entirely, so they need no reader.

struct CopyFileArgs {
    std::string src;
    std::string dst;
};

// copy_file: `src`, then `dst`, both texts.
Result<CopyFileArgs> read_copy_file_args(std::string_view args_json);
// save_file_dialog: `filename`, a text (the proposed name).
Result<std::string> read_save_file_dialog_args(std::string_view args_json);
// show_in_folder: `path`, a text (a file or a folder).
Result<std::string> read_show_in_folder_args(std::string_view args_json);
// The one text argument "path" (discard_result).
Result<std::string> read_path_arg(std::string_view command, std::string_view args_json);
// upscale_image: `request`, an UpscaleRequest object.
Result<UpscaleRequest> read_upscale_image_args(std::string_view args_json);
// upscale_batch: `request`, a BatchRequest object.
Result<BatchRequest> read_upscale_batch_args(std::string_view args_json);

} // namespace qm::upscaler
