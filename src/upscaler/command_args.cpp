// The command table and the argument readers. An argument object is parsed
// once into tokens; each argument is then read from the position of its key's
// value, so the request records are read with the same strict reader (which
// sees repeated keys inside the request) as everywhere else.
#include "upscaler/command_args.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace qm::upscaler {
namespace {

constexpr std::string_view copy_file_keys[] = {"src", "dst"};
constexpr std::string_view save_file_dialog_keys[] = {"filename"};
constexpr std::string_view show_in_folder_keys[] = {"path"};
constexpr std::string_view request_keys[] = {"request"};
constexpr std::string_view path_keys[] = {"path"};

constexpr CommandEntry commands[] = {
    {"cancel_upscale", RunMode::inline_call, {}},
    // Saving re-encodes a large result for seconds: off the interface thread.
    {"copy_file", RunMode::spawned, copy_file_keys},
    {"discard_result", RunMode::inline_call, path_keys},
    {"detect_gpu", RunMode::inline_call, {}},
    {"get_gpu_info", RunMode::inline_call, {}},
    {"list_models", RunMode::inline_call, {}},
    {"open_files_dialog", RunMode::spawned, {}},
    {"open_folder_dialog", RunMode::spawned, {}},
    {"save_file_dialog", RunMode::spawned, save_file_dialog_keys},
    {"upscale_image", RunMode::spawned, request_keys},
    {"upscale_batch", RunMode::spawned, request_keys},
    // Asks the desktop's file manager over the session bus, which may wait.
    {"show_in_folder", RunMode::spawned, show_in_folder_keys},
};

// One command's argument object: its tokens and where each top-level key's
// value starts.
class ArgumentObject {
  public:
    ArgumentObject(std::string_view command, std::string_view args_json) : m_command(command) {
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

    // Reads the argument `key` with `reader`, wrapping any failure in the
    // dispatcher's argument error.
    template <typename T>
    Result<T> read(std::string_view key, Result<T> (*reader)(JsonCursor&)) const {
        if (m_parse_error)
            return make_error(invalid_args_message(key, m_command, *m_parse_error));
        // The last occurrence wins, as in a JSON object built by any parser.
        const auto found = std::find_if(m_values.rbegin(), m_values.rend(),
                                        [&](const auto& entry) { return entry.first == key; });
        if (found == m_values.rend()) {
            return make_error(
                invalid_args_message(key, m_command, missing_key_detail(m_command, key)));
        }
        JsonCursor cursor(m_tokens, found->second);
        auto value = reader(cursor);
        if (!value)
            return make_error(invalid_args_message(key, m_command, value.error()));
        return value;
    }

  private:
    std::string_view m_command;
    std::optional<std::string> m_parse_error;
    std::vector<JsonToken> m_tokens;
    std::vector<std::pair<std::string, std::size_t>> m_values; // key, token index of its value
};

// Overload sets cannot be passed as function pointers; these pin one down.
Result<UpscaleRequest> upscale_request_at(JsonCursor& cursor) {
    return read_upscale_request(cursor);
}
Result<BatchRequest> batch_request_at(JsonCursor& cursor) {
    return read_batch_request(cursor);
}

} // namespace

std::span<const CommandEntry> command_table() {
    return commands;
}

const CommandEntry* find_command(std::string_view name) {
    for (const auto& entry : commands) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

bool is_known_command(std::string_view name) {
    return find_command(name) != nullptr;
}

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

Result<CopyFileArgs> read_copy_file_args(std::string_view args_json) {
    const ArgumentObject args("copy_file", args_json);
    auto src = args.read<std::string>("src", &read_text);
    if (!src)
        return make_error(src.error());
    // dst is only looked at once src is good: the first failure is the answer.
    auto dst = args.read<std::string>("dst", &read_text);
    if (!dst)
        return make_error(dst.error());
    return CopyFileArgs{std::move(src).value(), std::move(dst).value()};
}

Result<std::string> read_show_in_folder_args(std::string_view args_json) {
    const ArgumentObject args("show_in_folder", args_json);
    return args.read<std::string>("path", &read_text);
}

Result<std::string> read_save_file_dialog_args(std::string_view args_json) {
    return ArgumentObject("save_file_dialog", args_json).read<std::string>("filename", &read_text);
}

Result<std::string> read_path_arg(std::string_view command, std::string_view args_json) {
    return ArgumentObject(command, args_json).read<std::string>("path", &read_text);
}

Result<UpscaleRequest> read_upscale_image_args(std::string_view args_json) {
    return ArgumentObject("upscale_image", args_json)
        .read<UpscaleRequest>("request", &upscale_request_at);
}

Result<BatchRequest> read_upscale_batch_args(std::string_view args_json) {
    return ArgumentObject("upscale_batch", args_json)
        .read<BatchRequest>("request", &batch_request_at);
}

} // namespace qm::upscaler
