// Fuzz target: the strict request readers and the command argument readers on
// any text, and the result writers on any bytes. Properties:
//   - nothing throws, crashes or trips a sanitizer;
//   - a request the record reader accepts on its own is accepted, with the
//     same values, when it arrives as the `request` argument of its command
//     (the dispatcher's path);
//   - every error text is valid UTF-8, so it can travel to the page as a JSON
//     string, and is not empty;
//   - a result written with arbitrary texts in it is JSON with its six keys.
#include "fuzz_check.hpp"

#include "upscaler/command_args.hpp"
#include "upscaler/records.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace {

// The argument objects of the commands that take arguments, read as the
// command table's runners read them.
constexpr std::string_view request_key[] = {"request"};
constexpr std::string_view copy_file_keys[] = {"src", "dst"};
constexpr std::string_view filename_key[] = {"filename"};

qm::Result<qm::upscaler::UpscaleRequest> read_upscale_image_args(std::string_view args) {
    return qm::upscaler::CommandArguments("upscale_image", request_key, args)
        .next_upscale_request();
}

qm::Result<qm::upscaler::BatchRequest> read_upscale_batch_args(std::string_view args) {
    return qm::upscaler::CommandArguments("upscale_batch", request_key, args).next_batch_request();
}

qm::Result<std::string> read_copy_file_args(std::string_view args) {
    qm::upscaler::CommandArguments arguments("copy_file", copy_file_keys, args);
    auto src = arguments.next_text();
    if (!src)
        return src;
    return arguments.next_text();
}

qm::Result<std::string> read_save_file_dialog_args(std::string_view args) {
    return qm::upscaler::CommandArguments("save_file_dialog", filename_key, args).next_text();
}

bool is_valid_utf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

template <typename T> void check_error_text(const qm::Result<T>& result) {
    if (result)
        return;
    QM_FUZZ_CHECK(!result.error().empty(), "");
    QM_FUZZ_CHECK(is_valid_utf8(result.error()), result.error());
}

void check_readers(std::string_view text) {
    using namespace qm::upscaler;
    const auto single = read_upscale_request(text);
    const auto batch = read_batch_request(text);
    check_error_text(single);
    check_error_text(batch);

    const std::string wrapped = "{\"request\":" + std::string(text) + "}";
    const auto single_args = read_upscale_image_args(wrapped);
    const auto batch_args = read_upscale_batch_args(wrapped);
    check_error_text(single_args);
    check_error_text(batch_args);
    if (single) {
        QM_FUZZ_CHECK(single_args.ok(), single_args.error());
        QM_FUZZ_CHECK(*single_args == *single, "");
        QM_FUZZ_CHECK(is_valid_utf8(single->input_path) && is_valid_utf8(single->model), "");
    }
    if (batch) {
        QM_FUZZ_CHECK(batch_args.ok(), batch_args.error());
        QM_FUZZ_CHECK(*batch_args == *batch, "");
    }

    // The whole text as an argument object, as the dispatcher receives it.
    check_error_text(read_upscale_image_args(text));
    check_error_text(read_upscale_batch_args(text));
    check_error_text(read_copy_file_args(text));
    check_error_text(read_save_file_dialog_args(text));
}

void check_writers(std::string_view bytes) {
    using namespace qm::upscaler;
    const std::string raw(bytes);
    UpscaleResult finished = make_finished_result(raw, 1, 2, raw);
    UpscaleResult failed = make_failed_entry_result(raw);
    for (const auto* result : {&finished, &failed}) {
        const std::string text = to_json_text(*result);
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        QM_FUZZ_CHECK(!parsed.is_discarded() && parsed.is_object() && parsed.size() == 6, text);
    }
    const std::string batch_text = to_json_text(make_batch_result({finished, failed}));
    const auto parsed = nlohmann::json::parse(batch_text, nullptr, false);
    QM_FUZZ_CHECK(parsed.is_object() && parsed.contains("failed") && parsed["failed"] == 1 &&
                      parsed["success"] == 1,
                  batch_text);
}

} // namespace

QM_FUZZ_ENTRY(request_reader)(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_readers(text);
    check_writers(text);
    return 0;
}
