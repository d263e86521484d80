// The command table's names and run modes, and what its commands read from
// their argument objects: the values the bodies receive and the exact
// argument error texts the page receives.
#include "main/command_table.hpp"
#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qm::app {
namespace {

// run_command needs an AppHandle; this one has a fixed executable path and a one-entry
// environment, and the capturing bodies ignore it.
platform::AppHandle test_handle() {
    return platform::AppHandle::for_executable("/opt/qm-test/quillmere-upscaler",
                                               {"PATH=/nowhere"});
}

// What the capturing bodies received.
struct Seen {
    std::string copy_src;
    std::string copy_dst;
    std::string filename;
    // Stays empty unless the upscale_image body ran, so a test can tell whether the arguments
    // reached the body.
    std::optional<upscaler::UpscaleRequest> image;
    std::optional<upscaler::BatchRequest> batch;
};

// Runs `command` with bodies that keep their arguments in `seen`.
CommandAnswer run(Seen& seen, const std::string& command, const std::string& args) {
    // Each body is a lambda that copies what it received into `seen`. `seen` is captured by
    // reference, so it must outlive the run_command call, which it does because the answer is
    // returned before the caller's Seen goes out of scope.
    CommandBodies bodies;
    bodies.copy_file = [&seen](const std::string& src, const std::string& dst) -> Result<void> {
        seen.copy_src = src;
        seen.copy_dst = dst;
        return {};
    };
    bodies.save_file_dialog = [&seen](const std::string& name) -> std::optional<std::string> {
        seen.filename = name;
        // Returning nullopt still gives an ok answer, as SaveFileDialogArgs asserts; only the
        // received name is checked.
        return std::nullopt;
    };
    bodies.upscale_image = [&seen](const platform::AppHandle&, upscaler::UpscaleRequest request,
                                   upscaler::RunControl&) -> Result<upscaler::UpscaleResult> {
        seen.image = request;
        // Echoes the request's output path into a finished result; the tests check only what the
        // body received, not this result.
        return upscaler::make_finished_result(request.output_path, 1, 1, "cpu");
    };
    bodies.upscale_batch = [&seen](const platform::AppHandle&,
                                   const upscaler::BatchRequest& request,
                                   upscaler::RunControl&) -> Result<upscaler::BatchResult> {
        seen.batch = request;
        return upscaler::BatchResult{};
    };
    // Dispatches by name through the real table, so argument reading is exercised exactly as in
    // the application, with only the bodies replaced.
    return run_command(bodies, command, test_handle(), args);
}

// Names each parameterised case after its table row.
struct CaseName {
    // gtest uses the returned text as the case's name, so each ArgsCase name must be unique and
    // made only of letters, digits and underscores.
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& row) const {
        return row.param.name;
    }
};

// A valid single-image request. UpscaleImageArgs compares what the body received with
// read_upscale_request applied to this same text.
const std::string request_json =
    R"({"input_path":"/in/a.png","output_path":"/home/u/.qm_upscaler_tmp_1.jpg","model":"m","scale":4})";
// A valid batch request. It is also passed to upscale_image, where its lack of `input_path` is
// what gets reported.
const std::string batch_request_json =
    R"({"input_paths":["/in/a.png"],"output_dir":"/out","model":"m","scale":2})";

// ---------------------------------------------------------------- table

TEST(CommandTable, HoldsTheNineCommandsWithTheirRunModes) {
    struct Expected {
        const char* name;
        RunMode runs;
        std::vector<std::string_view> keys;
    };
    // Each row gives a command, how it runs, and its argument keys in order. The loop looks each
    // name up, so the table's own order is not checked.
    const Expected expected[] = {
        {"cancel_upscale", RunMode::inline_call, {}},
        {"copy_file", RunMode::spawned, {"src", "dst"}},
        {"discard_result", RunMode::inline_call, {"path"}},
        {"detect_gpu", RunMode::inline_call, {}},
        {"get_gpu_info", RunMode::inline_call, {}},
        {"list_models", RunMode::inline_call, {}},
        {"open_files_dialog", RunMode::spawned, {}},
        {"open_folder_dialog", RunMode::spawned, {}},
        {"save_file_dialog", RunMode::spawned, {"filename"}},
        {"upscale_image", RunMode::spawned, {"request"}},
        {"upscale_batch", RunMode::spawned, {"request"}},
        {"show_in_folder", RunMode::spawned, {"path"}},
    };
    // The table must hold exactly as many entries as listed here, so a command added without a row
    // fails this test.
    ASSERT_EQ(command_table().size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(is_known_command(e.name));
        const CommandEntry* entry = find_command(e.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->name, e.name);
        EXPECT_EQ(entry->runs, e.runs);
        // argument_keys is copied into a vector so it can be compared element by element; the
        // order of the keys matters.
        EXPECT_EQ(
            std::vector<std::string_view>(entry->argument_keys.begin(), entry->argument_keys.end()),
            e.keys);
    }
}

TEST(CommandTable, NamesMatchExactlyAndCaseSensitively) {
    // Names that differ in case, add spaces or a newline, use another separator or camel case, are
    // empty, or are a shorter or longer form of a real name are all unknown.
    for (const char* name : {"COPY_FILE", "Copy_File", "copy_file ", " copy_file", "copy-file",
                             "copyFile", "", "upscale", "upscale_images", "detect_gpu\n"}) {
        EXPECT_FALSE(is_known_command(name)) << name;
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
    // The view is 11 characters long: "copy_file", a NUL and 'x'. The lookup uses the whole length
    // instead of stopping at the NUL, so this is not taken as copy_file.
    EXPECT_FALSE(is_known_command(std::string_view("copy_file\0x", 11)));
}

// ---------------------------------------------------------------- successes

TEST(CopyFileArgs, ReadsBothTextsAndIgnoresOtherKeys) {
    Seen seen;
    // Key order does not matter, and unknown keys are ignored. That includes an "src" nested
    // inside another key's array: only top-level keys are read.
    const auto answer =
        run(seen, "copy_file", R"({"extra":[1,{"src":0}],"dst":"/d/b.jpg","src":"/t/a.png"})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(seen.copy_src, "/t/a.png");
    EXPECT_EQ(seen.copy_dst, "/d/b.jpg");
}

TEST(CopyFileArgs, EmptyTextsAreTexts) {
    Seen seen;
    // An empty string is still a string and passes through unchanged.
    const auto answer = run(seen, "copy_file", R"({"src":"","dst":""})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(seen.copy_src, "");
    EXPECT_EQ(seen.copy_dst, "");
}

TEST(SaveFileDialogArgs, ReadsTheProposedName) {
    Seen seen;
    const auto answer = run(seen, "save_file_dialog", R"({"filename":"cover_upscaled.png"})");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(seen.filename, "cover_upscaled.png");
}

TEST(UpscaleImageArgs, ReadsTheRequest) {
    Seen seen;
    // The request object is read as a whole, and the unknown top-level "other" is ignored.
    const auto answer = run(seen, "upscale_image", R"({"other":1,"request":)" + request_json + "}");
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_TRUE(seen.image.has_value());
    EXPECT_EQ(*seen.image, *upscaler::read_upscale_request(request_json));
}

TEST(UpscaleImageArgs, TheLastOfARepeatedArgumentKeyCounts) {
    Seen seen;
    // At the top level a repeated key is not an error and the last value wins: the earlier 5 would
    // fail as the wrong type. Inside the request a duplicate field is refused, as the
    // image_model_twice case shows.
    const auto answer =
        run(seen, "upscale_image", R"({"request":5,"request":)" + request_json + "}");
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_TRUE(seen.image.has_value());
    EXPECT_EQ(seen.image->model, "m");
}

TEST(UpscaleBatchArgs, ReadsTheRequest) {
    Seen seen;
    const auto answer = run(seen, "upscale_batch", R"({"request":)" + batch_request_json + "}");
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_TRUE(seen.batch.has_value());
    EXPECT_EQ(seen.batch->input_paths, std::vector<std::string>{"/in/a.png"});
    EXPECT_EQ(seen.batch->output_dir, "/out");
}

// ---------------------------------------------------------------- failures

// Runs `command` with no bodies and returns its error text, or "" when its
// arguments read well (the call then reaches the missing body).
std::string args_error(const std::string& command, const std::string& args) {
    // With default CommandBodies no body is set. Arguments that read well therefore lead to the
    // "is not available here" answer, which maps to "". Either way the answer is a failure, which
    // is why ok is expected to be false.
    const auto answer = run_command(CommandBodies{}, command, test_handle(), args);
    EXPECT_FALSE(answer.ok) << command;
    if (answer.text == "command " + command + " is not available here")
        return "";
    return answer.text;
}

// PrintTo makes gtest show the case's name instead of dumping its fields; CaseName uses the same
// name for the test id.
struct ArgsCase {
    const char* name;
    friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
    std::string command;
    std::string args;
    std::string message;
};

class ArgumentErrors : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ArgumentErrors, ExactText) {
    const auto& c = GetParam();
    EXPECT_EQ(args_error(c.command, c.args), c.message) << c.args;
}

// Every text has the form "invalid args `<key>` for command `<command>`: <reason>". A missing key
// reads "command <command> missing required key <key>". Type errors quote the value with its JSON
// kind and the expected type.
INSTANTIATE_TEST_SUITE_P(
    CommandByBadArgument, ArgumentErrors,
    ::testing::Values(
        // copy_file: src is read first, and only the first failure is told
        ArgsCase{"copy_file_no_args", "copy_file", "{}",
                 "invalid args `src` for command `copy_file`: command copy_file missing required "
                 "key src"},
        ArgsCase{"copy_file_no_dst", "copy_file", R"({"src":"/a.png"})",
                 "invalid args `dst` for command `copy_file`: command copy_file missing required "
                 "key dst"},
        ArgsCase{"copy_file_no_src", "copy_file", R"({"dst":"/b.png"})",
                 "invalid args `src` for command `copy_file`: command copy_file missing required "
                 "key src"},
        ArgsCase{"copy_file_src_number", "copy_file", R"({"src":5,"dst":"/b.png"})",
                 "invalid args `src` for command `copy_file`: invalid type: integer `5`, expected "
                 "a string"},
        ArgsCase{
            "copy_file_src_null_dst_missing", "copy_file", R"({"src":null})",
            "invalid args `src` for command `copy_file`: invalid type: null, expected a string"},
        ArgsCase{
            "copy_file_dst_null", "copy_file", R"({"src":"/a.png","dst":null})",
            "invalid args `dst` for command `copy_file`: invalid type: null, expected a string"},
        ArgsCase{"copy_file_dst_list", "copy_file", R"({"src":"/a.png","dst":["/b.png"]})",
                 "invalid args `dst` for command `copy_file`: invalid type: sequence, expected a "
                 "string"},
        ArgsCase{"copy_file_capitalised_keys", "copy_file", R"({"Src":"/a","DST":"/b"})",
                 "invalid args `src` for command `copy_file`: command copy_file missing required "
                 "key src"},
        // save_file_dialog
        ArgsCase{"save_filename_number", "save_file_dialog", R"({"filename":5})",
                 "invalid args `filename` for command `save_file_dialog`: invalid type: integer "
                 "`5`, expected a string"},
        ArgsCase{"save_filename_float", "save_file_dialog", R"({"filename":1.5})",
                 "invalid args `filename` for command `save_file_dialog`: invalid type: floating "
                 "point `1.5`, expected a string"},
        ArgsCase{"save_no_filename", "save_file_dialog", "{}",
                 "invalid args `filename` for command `save_file_dialog`: command save_file_dialog "
                 "missing required key filename"},
        // upscale_image: the request reader's message is embedded
        ArgsCase{"image_no_request", "upscale_image", R"({"req":{}})",
                 "invalid args `request` for command `upscale_image`: command upscale_image "
                 "missing required key request"},
        ArgsCase{"image_request_nested_elsewhere", "upscale_image",
                 R"({"args":{"request":)" + request_json + "}}",
                 "invalid args `request` for command `upscale_image`: command upscale_image "
                 "missing required key request"},
        ArgsCase{"image_request_null", "upscale_image", R"({"request":null})",
                 "invalid args `request` for command `upscale_image`: invalid type: null, expected "
                 "struct UpscaleRequest"},
        ArgsCase{"image_request_text", "upscale_image", R"({"request":"{}"})",
                 "invalid args `request` for command `upscale_image`: invalid type: string \"{}\", "
                 "expected struct UpscaleRequest"},
        ArgsCase{"image_missing_model", "upscale_image",
                 R"({"request":{"input_path":"a","output_path":"b","scale":4,"force_cpu":true}})",
                 "invalid args `request` for command `upscale_image`: missing field `model`"},
        ArgsCase{
            "image_model_twice", "upscale_image",
            R"({"request":{"model":"a","input_path":"a","output_path":"b","scale":4,"model":"b"}})",
            "invalid args `request` for command `upscale_image`: duplicate field `model`"},
        ArgsCase{"image_scale_float", "upscale_image",
                 R"({"request":{"model":"a","input_path":"a","output_path":"b","scale":4.0}})",
                 "invalid args `request` for command `upscale_image`: invalid type: floating point "
                 "`4.0`, expected u8"},
        ArgsCase{
            "image_fit_mode_fit", "upscale_image",
            R"({"request":{"model":"a","input_path":"a","output_path":"b","scale":4,"fit_mode":"fit"}})",
            "invalid args `request` for command `upscale_image`: unknown variant `fit`, expected "
            "one of "
            "`fill_black`, `crop_center`, `stretch`, `none`"},
        ArgsCase{"image_given_a_batch", "upscale_image",
                 R"({"request":)" + batch_request_json + "}",
                 "invalid args `request` for command `upscale_image`: missing field `input_path`"},
        // upscale_batch
        ArgsCase{"batch_no_request", "upscale_batch", "{}",
                 "invalid args `request` for command `upscale_batch`: command upscale_batch "
                 "missing required key request"},
        ArgsCase{"batch_paths_text", "upscale_batch",
                 R"({"request":{"input_paths":"/a.png","output_dir":"o","model":"m","scale":4}})",
                 "invalid args `request` for command `upscale_batch`: invalid type: string "
                 "\"/a.png\", expected a sequence"},
        ArgsCase{"batch_request_list", "upscale_batch", R"({"request":[]})",
                 "invalid args `request` for command `upscale_batch`: invalid type: sequence, "
                 "expected struct BatchRequest"},
        // an argument "object" that is not an object holds no keys
        ArgsCase{"args_array", "copy_file", R"(["/a","/b"])",
                 "invalid args `src` for command `copy_file`: command copy_file missing required "
                 "key src"},
        ArgsCase{"args_null", "upscale_image", "null",
                 "invalid args `request` for command `upscale_image`: command upscale_image "
                 "missing required key request"},
        ArgsCase{"args_number", "save_file_dialog", "5",
                 "invalid args `filename` for command `save_file_dialog`: command save_file_dialog "
                 "missing required key filename"},
        ArgsCase{"args_text", "upscale_batch", R"("request")",
                 "invalid args `request` for command `upscale_batch`: command upscale_batch "
                 "missing required key request"}),
    CaseName{});

TEST(ArgumentErrors, MalformedJsonIsReportedAgainstTheFirstArgument) {
    // A parse failure is reported against the command's first argument key, since the text never
    // gets as far as reading a key. Only the prefix up to "column " is compared, so the exact
    // column is not checked.
    const std::string prefixes[][2] = {
        {"copy_file", "invalid args `src` for command `copy_file`: parse error at line 1, column "},
        {"save_file_dialog",
         "invalid args `filename` for command `save_file_dialog`: parse error at line 1, column "},
        {"upscale_image",
         "invalid args `request` for command `upscale_image`: parse error at line 1, column "},
        {"upscale_batch",
         "invalid args `request` for command `upscale_batch`: parse error at line 1, column "},
    };
    // Each text must be refused by the JSON parser for every command: empty input, an unclosed
    // object, content after the object, an unquoted key, and a string that is not valid UTF-8.
    for (const char* args : {"", "{", R"({"src":"a","dst":"b")", R"({"request":{}} {})",
                             "{\"src\":\"\xC3\x28\"}", "{src:1}"}) {
        // Each row is a two-element string array, so the structured binding splits it into the
        // command and its expected prefix.
        for (const auto& [command, prefix] : prefixes) {
            const std::string error = args_error(command, args);
            EXPECT_EQ(error.rfind(prefix, 0), 0u) << command << " " << args << ": " << error;
        }
    }
}

TEST(ArgumentErrors, EveryTruncationOfAValidObjectIsAnErrorText) {
    const std::string full =
        R"({"request":{"input_paths":["/in/\u00e4.png","b"],"output_dir":"/o",)"
        R"("model":"m","scale":4,"target_size":3000,"fit_mode":"none",)"
        R"("jpg_quality":1e0,"force_cpu":null,"x":[{"y":-1.5}]}})";
    const std::string prefix = "invalid args `request` for command `upscale_batch`: ";
    // Every proper prefix, from the empty string up to one character short, must produce the batch
    // prefix followed by a non-empty reason.
    for (std::size_t length = 0; length < full.size(); ++length) {
        const std::string error = args_error("upscale_batch", full.substr(0, length));
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << length << ": " << error;
        EXPECT_GT(error.size(), prefix.size()) << length;
    }
    // Whole, it is only refused for its float quality.
    EXPECT_EQ(args_error("upscale_batch", full),
              prefix + "invalid type: floating point `1.0`, expected u8");
}

TEST(ArgumentErrors, EveryErrorTextSerialisesAsJson) {
    // Rejections travel to the page as JSON strings; invalid UTF-8 from the
    // parser's quote of the input must not break that.
    for (const char* args : {"{\"src\":\"\xff\xfe\"}", "{\"request\":\xff}", "{\"\xC0\xAF\":1"}) {
        // The bad bytes appear in a string value, in place of a value, and in a key of an unclosed
        // object; each must still yield an error text.
        const std::string error = args_error("copy_file", args);
        ASSERT_FALSE(error.empty()) << args;
        // nlohmann::json's dump throws with its default strict handler when a string is not valid
        // UTF-8. No exception therefore means the error text is valid UTF-8.
        EXPECT_NO_THROW((void)nlohmann::json(error).dump()) << error;
    }
}

} // namespace
} // namespace qm::app
