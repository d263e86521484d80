// The argument texts and the reading of one command's argument object.
#include "upscaler/command_args.hpp"

#include <algorithm>

namespace qm::upscaler {
namespace {

// Overload sets cannot be passed as function pointers; these pin one down.
Result<UpscaleRequest> upscale_request_at(JsonCursor& cursor) {
    return read_upscale_request(cursor);
}
Result<BatchRequest> batch_request_at(JsonCursor& cursor) {
    return read_batch_request(cursor);
}

} // namespace

std::string command_not_found_message(std::string_view name) {
    std::string message = "command ";
    message += name;
    message += " not found";
    return message;
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
    std::string detail = "command ";
    detail += command;
    detail += " missing required key ";
    detail += key;
    return detail;
}

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view detail) {
    std::string message = "invalid args `";
    message += key;
    message += "` for command `";
    message += command;
    message += "`: ";
    message += detail;
    return message;
}

CommandArguments::CommandArguments(std::string_view command, std::span<const std::string_view> keys,
                                   std::string_view args_json)
    : m_command(command), m_keys(keys) {
    auto tokens = tokenize_json(args_json);
    if (!tokens) {
        m_parse_error = tokens.error();
        return;
    }
    m_tokens = std::move(tokens).value();
    JsonCursor cursor(m_tokens);
    // Anything but an object holds no keys: every argument is then absent.
    if (cursor.peek().kind != JsonTokenKind::begin_object)
        return;
    cursor.next();
    while (cursor.peek().kind == JsonTokenKind::key) {
        std::string key = cursor.next().text;
        m_values.emplace_back(std::move(key), cursor.position());
        cursor.skip_value();
    }
}

template <typename T> Result<T> CommandArguments::next(Result<T> (*reader)(JsonCursor&)) {
    if (m_next >= m_keys.size()) {
        // A command reading more arguments than its table entry names.
        return make_error("command " + std::string(m_command) +
                          " reads an argument it does not name");
    }
    const std::string_view key = m_keys[m_next++];
    if (m_parse_error)
        return make_error(invalid_args_message(key, m_command, *m_parse_error));
    // The last occurrence wins, as in a JSON object built by any parser.
    const auto found = std::find_if(m_values.rbegin(), m_values.rend(),
                                    [&](const auto& entry) { return entry.first == key; });
    if (found == m_values.rend())
        return make_error(invalid_args_message(key, m_command, missing_key_detail(m_command, key)));
    JsonCursor cursor(m_tokens, found->second);
    auto value = reader(cursor);
    if (!value)
        return make_error(invalid_args_message(key, m_command, value.error()));
    return value;
}

Result<std::string> CommandArguments::next_text() {
    return next<std::string>(&read_text);
}

Result<UpscaleRequest> CommandArguments::next_upscale_request() {
    return next<UpscaleRequest>(&upscale_request_at);
}

Result<BatchRequest> CommandArguments::next_batch_request() {
    return next<BatchRequest>(&batch_request_at);
}

} // namespace qm::upscaler
