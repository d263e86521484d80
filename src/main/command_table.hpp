// The command table: every command the page (and quillmere-engine) can call,
// in one place. An entry names the command, the thread it runs on, the keys
// of its argument object in reading order, and its runner, which reads those
// arguments, calls the command's body and turns the body's result into the
// answer. The dispatcher, the headless engine and the argument readers all
// work from this table; a call looks its name up once.
//
// Adding a command: one entry in `commands` (command_table.cpp) with its
// runner beside it, and its body (a member of CommandBodies, with the
// engine's version in command_bodies.cpp).
#pragma once

#include "platform/app_handle.hpp"
#include "upscaler/run_control.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::app {

struct CommandBodies; // dispatcher.hpp

// What a command answers: ok with the result's JSON text, or the error text.
struct CommandAnswer {
    bool ok = false;
    std::string text;

    bool operator==(const CommandAnswer&) const = default;
};

enum class RunMode : std::uint8_t {
    inline_call, // on the user-interface thread, inside the dispatch call
    spawned,     // as one task on the worker pool
};

// One call of a command, as its runner sees it.
struct CommandCall {
    const CommandBodies& bodies;
    const platform::AppHandle& app;
    std::string_view args_json;
    upscaler::RunControl& control;
    upscaler::RunBoard* board; // cancel_upscale cancels every run on it
};

struct CommandEntry {
    std::string_view name;
    RunMode runs;
    // An upscale: a run that a cancel (or closing the window) waits for, so
    // the dispatcher puts it on the run board while it works.
    bool is_upscale_run;
    // Named in quillmere-engine's usage line: the commands a script runs.
    bool in_engine_usage;
    // The keys the command reads from its argument object, in reading order.
    std::span<const std::string_view> argument_keys;
    // Reads the arguments, calls the body, answers. May throw (the body
    // may); run_command turns that into an error text.
    CommandAnswer (*run)(const CommandEntry& command, const CommandCall& call);
};

// The commands, fixed at build time.
std::span<const CommandEntry> command_table();
// The entry whose name matches exactly (case-sensitively), or null.
const CommandEntry* find_command(std::string_view name);
bool is_known_command(std::string_view name);

// Every JSON text leaves through here: text that is not UTF-8 (a path from
// the file system, an operating system's message) becomes U+FFFD instead of
// making the writer throw.
std::string json_text(const nlohmann::ordered_json& value);

} // namespace qm::app
