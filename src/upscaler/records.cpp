// Request reading over the token stream of json_tokens, and result writing.
// The rejection texts use the wording of Rust's serde, a familiar form for
// JSON reading errors: "missing field `x`", "invalid type: ..., expected u8"
// and so on.
#include "upscaler/records.hpp"

#include <array>
#include <limits>
#include <utility>

namespace qm::upscaler {
namespace {

constexpr std::string_view fit_mode_choices =
    "one of `fill_black`, `crop_center`, `stretch`, `none`";

std::string invalid_value_message(const JsonToken& token, std::string_view expected) {
    std::string message = "invalid value: ";
    message += describe_value(token);
    message += ", expected ";
    message += expected;
    return message;
}

// --- Readers of single values. Each reads exactly one value at the cursor on
// success; on failure the whole request is rejected, so where the cursor
// stands no longer matters.

Result<std::string> read_string(JsonCursor& cursor) {
    return read_text(cursor);
}

Result<bool> read_bool(JsonCursor& cursor) {
    const JsonToken& token = cursor.peek();
    if (token.kind != JsonTokenKind::boolean) {
        return make_error(invalid_type_message(token, "a boolean"));
    }
    cursor.next();
    return token.boolean;
}

// Only JSON integers count: 4.0 and 1e2 are floats to the parser and are
// refused even though their value is whole.
template <typename T> Result<T> read_unsigned(JsonCursor& cursor, std::string_view type_name) {
    const JsonToken& token = cursor.peek();
    switch (token.kind) {
    case JsonTokenKind::unsigned_integer:
        if (token.unsigned_integer > std::numeric_limits<T>::max()) {
            return make_error(invalid_value_message(token, type_name));
        }
        cursor.next();
        return static_cast<T>(token.unsigned_integer);
    case JsonTokenKind::integer:
        // The parser reports "-0" here, with the value 0.
        if (token.integer != 0)
            return make_error(invalid_value_message(token, type_name));
        cursor.next();
        return T{0};
    default:
        return make_error(invalid_type_message(token, type_name));
    }
}

Result<std::uint8_t> read_u8(JsonCursor& cursor) {
    return read_unsigned<std::uint8_t>(cursor, "u8");
}

Result<std::uint32_t> read_u32(JsonCursor& cursor) {
    return read_unsigned<std::uint32_t>(cursor, "u32");
}

Result<FitMode> read_fit_mode(JsonCursor& cursor) {
    const JsonToken& token = cursor.peek();
    if (token.kind != JsonTokenKind::string) {
        return make_error(invalid_type_message(token, fit_mode_choices));
    }
    const auto mode = parse_fit_mode(token.text);
    if (!mode) {
        return make_error("unknown variant `" + token.text + "`, expected " +
                          std::string(fit_mode_choices));
    }
    cursor.next();
    return *mode;
}

Result<std::vector<std::string>> read_string_list(JsonCursor& cursor) {
    const JsonToken& token = cursor.peek();
    if (token.kind != JsonTokenKind::begin_array) {
        return make_error(invalid_type_message(token, "a sequence"));
    }
    cursor.next();
    std::vector<std::string> items;
    while (cursor.peek().kind != JsonTokenKind::end_array) {
        auto item = read_string(cursor);
        if (!item)
            return make_error(item.error());
        items.push_back(std::move(item).value());
    }
    cursor.next();
    return items;
}

// A required key refuses null (the value reader reports "invalid type: null").
template <typename T, typename Reader>
Result<void> read_required(JsonCursor& cursor, T& out, Reader reader) {
    auto value = reader(cursor);
    if (!value)
        return make_error(value.error());
    out = std::move(value).value();
    return {};
}

// An optional key holding null is the same as an absent key.
template <typename T, typename Reader>
Result<void> read_optional(JsonCursor& cursor, std::optional<T>& out, Reader reader) {
    if (cursor.peek().kind == JsonTokenKind::null) {
        cursor.next();
        out.reset();
        return {};
    }
    auto value = reader(cursor);
    if (!value)
        return make_error(value.error());
    out = std::move(value).value();
    return {};
}

// --- The field tables, in declaration order: that order decides which
// missing field is named when several are missing.

template <typename Record> struct Field {
    std::string_view key;
    bool required;
    Result<void> (*read)(JsonCursor&, Record&);
};

// The fields both request records share, under the same names.
template <typename R> Result<void> read_model(JsonCursor& c, R& r) {
    return read_required(c, r.model, read_string);
}
template <typename R> Result<void> read_scale(JsonCursor& c, R& r) {
    return read_required(c, r.scale, read_u8);
}
template <typename R> Result<void> read_target_size(JsonCursor& c, R& r) {
    return read_optional(c, r.target_size, read_u32);
}
template <typename R> Result<void> read_fit_mode_field(JsonCursor& c, R& r) {
    return read_optional(c, r.fit_mode, read_fit_mode);
}
template <typename R> Result<void> read_output_format(JsonCursor& c, R& r) {
    return read_optional(c, r.output_format, read_string);
}
template <typename R> Result<void> read_jpg_quality(JsonCursor& c, R& r) {
    return read_optional(c, r.jpg_quality, read_u8);
}
template <typename R> Result<void> read_force_cpu(JsonCursor& c, R& r) {
    return read_optional(c, r.force_cpu, read_bool);
}

const std::array<Field<UpscaleRequest>, 9> upscale_request_fields{{
    {"input_path", true,
     [](JsonCursor& c, UpscaleRequest& r) { return read_required(c, r.input_path, read_string); }},
    {"output_path", true,
     [](JsonCursor& c, UpscaleRequest& r) { return read_required(c, r.output_path, read_string); }},
    {"model", true, &read_model<UpscaleRequest>},
    {"scale", true, &read_scale<UpscaleRequest>},
    {"target_size", false, &read_target_size<UpscaleRequest>},
    {"fit_mode", false, &read_fit_mode_field<UpscaleRequest>},
    {"output_format", false, &read_output_format<UpscaleRequest>},
    {"jpg_quality", false, &read_jpg_quality<UpscaleRequest>},
    {"force_cpu", false, &read_force_cpu<UpscaleRequest>},
}};

const std::array<Field<BatchRequest>, 9> batch_request_fields{{
    {"input_paths", true,
     [](JsonCursor& c, BatchRequest& r) {
         return read_required(c, r.input_paths, read_string_list);
     }},
    {"output_dir", true,
     [](JsonCursor& c, BatchRequest& r) { return read_required(c, r.output_dir, read_string); }},
    {"model", true, &read_model<BatchRequest>},
    {"scale", true, &read_scale<BatchRequest>},
    {"target_size", false, &read_target_size<BatchRequest>},
    {"fit_mode", false, &read_fit_mode_field<BatchRequest>},
    {"output_format", false, &read_output_format<BatchRequest>},
    {"jpg_quality", false, &read_jpg_quality<BatchRequest>},
    {"force_cpu", false, &read_force_cpu<BatchRequest>},
}};

// Reads one object: keys in any order, unknown keys skipped whatever they
// hold, a defined key at most once (even if its first value was null), and
// the required keys checked once the object has ended. Problems are reported
// in document order; the first one ends the reading.
template <typename Record, std::size_t N>
Result<Record> read_record(JsonCursor& cursor, const std::array<Field<Record>, N>& fields,
                           std::string_view expected) {
    const JsonToken& open = cursor.peek();
    if (open.kind != JsonTokenKind::begin_object) {
        return make_error(invalid_type_message(open, expected));
    }
    cursor.next();

    Record record;
    std::array<bool, N> seen{};
    while (cursor.peek().kind == JsonTokenKind::key) {
        const std::string& key = cursor.next().text;
        std::size_t index = 0;
        while (index < N && fields[index].key != key)
            ++index;
        if (index == N) {
            cursor.skip_value();
            continue;
        }
        if (seen[index])
            return make_error("duplicate field `" + key + "`");
        seen[index] = true;
        if (auto read = fields[index].read(cursor, record); !read)
            return make_error(read.error());
    }
    cursor.next(); // end_object

    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].required && !seen[i]) {
            return make_error("missing field `" + std::string(fields[i].key) + "`");
        }
    }
    return record;
}

template <typename Record>
Result<Record> read_whole_text(std::string_view json_text, Result<Record> (*reader)(JsonCursor&)) {
    auto tokens = tokenize_json(json_text);
    if (!tokens)
        return make_error(tokens.error());
    JsonCursor cursor(*tokens);
    return reader(cursor);
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

} // namespace

std::string_view to_string(FitMode mode) {
    switch (mode) {
    case FitMode::fill_black:
        return "fill_black";
    case FitMode::crop_center:
        return "crop_center";
    case FitMode::stretch:
        return "stretch";
    case FitMode::none:
        return "none";
    }
    return "fill_black";
}

std::optional<FitMode> parse_fit_mode(std::string_view text) {
    for (const FitMode mode :
         {FitMode::fill_black, FitMode::crop_center, FitMode::stretch, FitMode::none}) {
        if (text == to_string(mode))
            return mode;
    }
    return std::nullopt;
}

UpscaleRequest make_entry_request(const BatchRequest& batch, std::string input_path,
                                  std::string output_path) {
    UpscaleRequest request;
    request.input_path = std::move(input_path);
    request.output_path = std::move(output_path);
    request.model = batch.model;
    request.scale = batch.scale;
    request.target_size = batch.target_size;
    request.fit_mode = batch.fit_mode;
    request.output_format = batch.output_format;
    request.jpg_quality = batch.jpg_quality;
    request.force_cpu = batch.force_cpu;
    return request;
}

UpscaleResult make_finished_result(std::string output_path, std::uint32_t width,
                                   std::uint32_t height, std::string mode) {
    return UpscaleResult{true,   std::move(output_path), width,
                         height, std::nullopt,           std::move(mode)};
}

UpscaleResult make_no_output_result(std::string mode) {
    return UpscaleResult{false, std::string(), 0, 0, std::string(no_output_error), std::move(mode)};
}

UpscaleResult make_failed_entry_result(std::string error) {
    return UpscaleResult{false, std::string(), 0, 0, std::move(error), std::nullopt};
}

BatchResult make_batch_result(std::vector<UpscaleResult> results) {
    BatchResult batch;
    batch.total = results.size();
    for (const auto& result : results) {
        if (result.success)
            ++batch.success;
    }
    batch.failed = batch.total - batch.success;
    batch.results = std::move(results);
    return batch;
}

Result<UpscaleRequest> read_upscale_request(JsonCursor& cursor) {
    return read_record(cursor, upscale_request_fields, "struct UpscaleRequest");
}

Result<BatchRequest> read_batch_request(JsonCursor& cursor) {
    return read_record(cursor, batch_request_fields, "struct BatchRequest");
}

Result<UpscaleRequest> read_upscale_request(std::string_view json_text) {
    return read_whole_text<UpscaleRequest>(json_text, &read_upscale_request);
}

Result<BatchRequest> read_batch_request(std::string_view json_text) {
    return read_whole_text<BatchRequest>(json_text, &read_batch_request);
}

nlohmann::ordered_json to_json(const UpscaleResult& result) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["success"] = result.success;
    json["output_path"] = result.output_path;
    json["width"] = result.width;
    json["height"] = result.height;
    json["error"] = text_or_null(result.error);
    json["mode"] = text_or_null(result.mode);
    return json;
}

nlohmann::ordered_json to_json(const BatchResult& result) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["total"] = result.total;
    json["success"] = result.success;
    json["failed"] = result.failed;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& entry : result.results)
        entries.push_back(to_json(entry));
    json["results"] = std::move(entries);
    return json;
}

std::string to_json_text(const UpscaleResult& result) {
    return to_json(result).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json_text(const BatchResult& result) {
    return to_json(result).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace qm::upscaler
