// Reading a command's argument object into typed values, shared by the
// dispatcher and the headless engine command so both answer with the same
// texts:
//   "command {} not found"
//   "invalid args `{key}` for command `{command}`: {detail}"
// where the detail is "command {command} missing required key {key}" for an
// absent key, or the value reader's own description of the mismatch.
// The command table (src/main/command_table.cpp) names each command's keys in
// reading order; a CommandArguments hands them out in that order, and the
// first failure is the one reported. Every function here answers with a value
// or an error text and never throws (barring memory exhaustion). Any thread.
#pragma once

#include "common/result.hpp"
#include "upscaler/json_tokens.hpp"
#include "upscaler/records.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::upscaler {

// "command {name} not found"
std::string command_not_found_message(std::string_view name);
// "command {command} missing required key {key}"
std::string missing_key_detail(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view detail);

// One command's argument object, e.g. {"request": {...}}, parsed once into
// tokens; each argument is then read from the position of its key's value, so
// the request records are read with the same strict reader (which sees
// repeated keys inside the request) as everywhere else. Keys no argument
// reads are ignored; a key given twice counts with its last value, as in any
// JSON object. Text that is not an object holds no keys, so the first
// argument is reported missing; malformed JSON is reported against the first
// argument with the parser's description. Commands without arguments never
// build one: they ignore their argument object entirely.
class CommandArguments {
public:
    // `keys` are the command's argument keys in reading order; they must
    // outlive this object (the table's are static).
    CommandArguments(std::string_view command, std::span<const std::string_view> keys,
                     std::string_view args_json);

    // Each reads the next key in the table's order.
    Result<std::string> next_text();
    Result<UpscaleRequest> next_upscale_request();
    Result<BatchRequest> next_batch_request();

private:
    template <typename T> Result<T> next(Result<T> (*reader)(JsonCursor&));

    std::string_view m_command;
    std::span<const std::string_view> m_keys;
    std::size_t m_next = 0;
    std::optional<std::string> m_parse_error;
    std::vector<JsonToken> m_tokens;
    std::vector<std::pair<std::string, std::size_t>> m_values; // key, token index of its value
};

} // namespace qm::upscaler
