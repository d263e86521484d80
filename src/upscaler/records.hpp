// The records that cross the command boundary between the page and the
// upscaling engine, with their JSON reading and writing. Requests arrive as
// JSON objects and are read strictly (each defined key at most once, integers
// only as in-range JSON integers, null only for optional keys); results are
// written with a fixed key order and null for absent values. The records
// themselves are plain values: built once, handed on by value, then dropped.
// Everything here may be called from any thread.
#pragma once

#include "common/result.hpp"
#include "upscaler/json_tokens.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::upscaler {

// How the enlarged image is fitted into the square of `target_size`.
enum class FitMode : std::uint8_t {
    fill_black,  // fit inside, centred on a black square
    crop_center, // cover the square, cut out the centre
    stretch,     // resize to the square, ignoring proportions
    none,        // keep the enlarged size, only re-encode
};

// What an absent fit_mode means wherever the mode is used.
inline constexpr FitMode default_fit_mode = FitMode::fill_black;
// What an absent jpg_quality means.
inline constexpr std::uint8_t default_jpg_quality = 95;

// The JSON text of a mode: "fill_black", "crop_center", "stretch", "none".
std::string_view to_string(FitMode mode);
// The mode whose text is exactly `text`, or nothing.
std::optional<FitMode> parse_fit_mode(std::string_view text);

// Argument of upscale_image: one image to enlarge. Nothing beyond the types is
// validated here; paths need not exist and texts may be empty.
struct UpscaleRequest {
    std::string input_path;
    std::string output_path;                  // its extension is replaced by the output format's
    std::string model;                        // passed unchanged to the neural upscaler
    std::uint8_t scale = 0;                   // passed unchanged to whichever engine runs (0..255)
    std::optional<std::uint32_t> target_size; // absent: no fitting
    std::optional<FitMode> fit_mode;          // absent: default_fit_mode
    std::optional<std::string> output_format; // exactly "png" selects PNG; else JPEG
    std::optional<std::uint8_t> jpg_quality;  // absent: default_jpg_quality
    std::optional<bool> force_cpu;            // absent: false

    bool operator==(const UpscaleRequest&) const = default;
};

// Argument of upscale_batch: a list of images and the folder for the results.
struct BatchRequest {
    std::vector<std::string> input_paths; // in processing order; may be empty
    std::string output_dir;
    std::string model;
    std::uint8_t scale = 0;
    std::optional<std::uint32_t> target_size;
    std::optional<FitMode> fit_mode;
    std::optional<std::string> output_format;
    std::optional<std::uint8_t> jpg_quality;
    std::optional<bool> force_cpu;

    bool operator==(const BatchRequest&) const = default;
};

// The request for one entry of a batch: the seven shared fields copied
// unchanged, with the entry's own input and output paths.
UpscaleRequest make_entry_request(const BatchRequest& batch, std::string input_path,
                                  std::string output_path);

// The answer for one image. Only three shapes occur; the make_* helpers below
// build exactly those.
struct UpscaleResult {
    bool success = false;
    std::string output_path; // the file actually written; empty when !success
    std::uint32_t width = 0; // read back from the written file; 0 if unreadable
    std::uint32_t height = 0;
    std::optional<std::string> error; // null when success
    std::optional<std::string> mode;  // "gpu" or "cpu"; null only for failed batch entries

    bool operator==(const UpscaleResult&) const = default;
};

// The one engine failure reported inside a result rather than as an error text.
inline constexpr const char* no_output_error = "Kein Output";

// The pipeline finished and wrote `output_path` (mode "gpu" or "cpu").
UpscaleResult make_finished_result(std::string output_path, std::uint32_t width,
                                   std::uint32_t height, std::string mode);
// The engine ended without producing its file.
UpscaleResult make_no_output_result(std::string mode);
// A batch entry whose pipeline answered with an error text.
UpscaleResult make_failed_entry_result(std::string error);

// The answer of upscale_batch. `success` is a count here.
struct BatchResult {
    std::uint64_t total = 0;
    std::uint64_t success = 0;
    std::uint64_t failed = 0;
    std::vector<UpscaleResult> results; // one per input path, in input order

    bool operator==(const BatchResult&) const = default;
};

// Counts the successes and failures of `results`.
BatchResult make_batch_result(std::vector<UpscaleResult> results);

// Reading requests. Rejections name the offending key or value:
//   "missing field `model`", "duplicate field `model`",
//   "invalid type: floating point `4.0`, expected u8",
//   "invalid value: integer `256`, expected u8",
//   "unknown variant `fit`, expected one of `fill_black`, `crop_center`, `stretch`, `none`".
// Malformed JSON gives the parser's description. Never throws (barring memory
// exhaustion).
Result<UpscaleRequest> read_upscale_request(std::string_view json_text);
Result<BatchRequest> read_batch_request(std::string_view json_text);
// The same, reading one value at the cursor (used for the `request` value
// inside a command's argument object). The cursor ends after the value on
// success; after a failure its place is of no use.
Result<UpscaleRequest> read_upscale_request(JsonCursor& cursor);
Result<BatchRequest> read_batch_request(JsonCursor& cursor);

// Writing results: exactly the record's keys in their fixed order, absent
// values as null, numbers as integers.
nlohmann::ordered_json to_json(const UpscaleResult& result);
nlohmann::ordered_json to_json(const BatchResult& result);
// Compact JSON text of the same. Bytes that are not UTF-8 (an OS error text,
// say) become U+FFFD instead of making the serializer throw.
std::string to_json_text(const UpscaleResult& result);
std::string to_json_text(const BatchResult& result);

} // namespace qm::upscaler
