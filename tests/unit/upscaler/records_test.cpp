// Request reading (every rule and its message) and result writing (exact JSON
// text) of the boundary records.
#include "upscaler/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::upscaler {
namespace {

// Names each parameterised case after its table row.
struct CaseName {
    // The template lets one functor name the rows of both the AcceptedCase and RejectedCase
    // tables. GoogleTest appends the returned text to the test name, so each row's name must be
    // unique within its suite and use only letters, digits and underscores.
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& row) const {
        return row.param.name;
    }
};

// The four keys a complete request needs, to be extended per case.
std::string upscale_json(const std::string& extra = "") {
    // The raw string leaves the object open so that callers can splice extra members in before the
    // closing brace. For example, upscale_json("\"x\":1") yields
    // {"input_path":...,"scale":4,"x":1}.
    std::string json =
        R"({"input_path":"/in/a.png","output_path":"/out/a.jpg","model":"m","scale":4)";
    // The comma is added only for non-empty extras. A bare upscale_json() must stay valid JSON,
    // and a trailing comma before the brace would be malformed input.
    if (!extra.empty())
        json += "," + extra;
    return json + "}";
}

// This is the batch counterpart of upscale_json. It has the same open-object splicing, holds a
// two-entry path list and uses scale 2, so tests can tell its values apart from the single-request
// defaults.
std::string batch_json(const std::string& extra = "") {
    std::string json =
        R"({"input_paths":["/in/a.png","/in/b.webp"],"output_dir":"/out","model":"m","scale":2)";
    if (!extra.empty())
        json += "," + extra;
    return json + "}";
}

// ---------------------------------------------------------------- reading

TEST(ReadUpscaleRequest, FourRequiredKeysMakeACompleteRequest) {
    // This is the baseline read: only the four required keys are present. Every optional must come
    // back as an empty std::optional rather than a filled-in default, which leaves defaulting to
    // the reader's callers.
    auto request = read_upscale_request(upscale_json());
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request->input_path, "/in/a.png");
    EXPECT_EQ(request->output_path, "/out/a.jpg");
    EXPECT_EQ(request->model, "m");
    EXPECT_EQ(request->scale, 4);
    EXPECT_FALSE(request->target_size.has_value());
    EXPECT_FALSE(request->fit_mode.has_value());
    EXPECT_FALSE(request->output_format.has_value());
    EXPECT_FALSE(request->jpg_quality.has_value());
    EXPECT_FALSE(request->force_cpu.has_value());
}

TEST(ReadUpscaleRequest, ReadsEveryFieldInAnyKeyOrder) {
    auto request = read_upscale_request(
        R"({"force_cpu":true,"jpg_quality":80,"output_format":"png","fit_mode":"crop_center",)"
        R"("target_size":9500,"scale":2,"model":"realesrgan-x4plus","output_path":"",)"
        R"("input_path":"/h\u00f6me/\"x\".png"})");
    ASSERT_TRUE(request.ok()) << request.error();
    UpscaleRequest expected;
    expected.input_path = "/h\xC3\xB6me/\"x\".png";
    expected.output_path = "";
    expected.model = "realesrgan-x4plus";
    expected.scale = 2;
    // The u suffix matches the unsigned 32-bit type that the target_size optional holds, so the
    // assignment involves no sign conversion.
    expected.target_size = 9500u;
    expected.fit_mode = FitMode::crop_center;
    expected.output_format = "png";
    expected.jpg_quality = 80;
    expected.force_cpu = true;
    // This compares whole structs through UpscaleRequest's equality. Any field not set above must
    // equal its default, so a stray value written by the reader would fail here.
    EXPECT_EQ(*request, expected);
}

// Writing null for an optional key must give the same request as leaving the key out.
TEST(ReadUpscaleRequest, NullOptionalsMeanAbsent) {
    auto request = read_upscale_request(upscale_json(
        R"("target_size":null,"fit_mode":null,"output_format":null,"jpg_quality":null,"force_cpu":null)"));
    ASSERT_TRUE(request.ok()) << request.error();
    // The second read is dereferenced without an ok check. This relies on the key-only JSON being
    // accepted, which the first test already asserts.
    EXPECT_EQ(*request, *read_upscale_request(upscale_json()));
}

TEST(ReadUpscaleRequest, SkipsUnknownKeysWhateverTheyHold) {
    // The nested "model" and the repeated unknown key must not count as
    // duplicates of defined keys.
    auto request = read_upscale_request(
        upscale_json(R"("comment":"hi","comment":{"model":"x","scale":[1,{"model":2}]},)"
                     R"("extra":[[[],{}],null,true,1.5,-3],"Model":"other")"));
    // The repeated "comment" key is allowed because duplicate detection applies only to defined
    // keys. "Model" differs in case, so it is an unknown key too.
    ASSERT_TRUE(request.ok()) << request.error();
    // The model stays "m". Neither the nested "model" members nor the capitalised "Model" replaced
    // the top-level value.
    EXPECT_EQ(request->model, "m");
}

TEST(ReadUpscaleRequest, OutputFormatIsKeptAsWritten) {
    // The reader does not interpret the text; "PNG" and "jpeg" mean JPEG later.
    for (const char* format : {"PNG", "jpeg", "png", ""}) {
        auto request =
            read_upscale_request(upscale_json(std::string(R"("output_format":")") + format + "\""));
        ASSERT_TRUE(request.ok()) << request.error();
        // The optional<string> is compared with the C string. The empty format therefore reads as
        // present-but-empty, not as absent.
        EXPECT_EQ(request->output_format, format);
    }
}

// A complete request whose scale is written as `scale`.
std::string with_scale(const std::string& scale) {
    // The scale token is spliced in unquoted. This lets rows feed it floats, negatives, null,
    // booleans or quoted text and check the reader's type errors on the one required integer.
    return R"({"input_path":"a","output_path":"b","model":"m","scale":)" + scale + "}";
}

// Each accepted row pairs a JSON text with a check function. A captureless lambda converts to the
// plain function pointer, so rows can hold their own expectations.
struct AcceptedCase {
    const char* name;
    // PrintTo makes GoogleTest show only the row name when a case fails, instead of dumping the
    // struct's bytes.
    friend void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }
    std::string json;
    void (*check)(const UpscaleRequest&);
};

class ReadUpscaleRequestAccepts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(ReadUpscaleRequestAccepts, Value) {
    const auto& c = GetParam();
    auto request = read_upscale_request(c.json);
    // ASSERT stops the case before check dereferences a request that failed, and the message shows
    // both the input and the reader's error.
    ASSERT_TRUE(request.ok()) << c.json << ": " << request.error();
    c.check(*request);
}

// The rows probe the edges of each integer field: 0 and 255 for the u8 fields, 0 and 4294967295
// for target_size. "-0" is an integer zero and is accepted, whereas "-0.0" is a floating-point
// token and is rejected in the table below.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ReadUpscaleRequestAccepts,
    ::testing::Values(
        AcceptedCase{"scale_0", with_scale("0"),
                     [](const UpscaleRequest& r) { EXPECT_EQ(r.scale, 0); }},
        AcceptedCase{"scale_255", with_scale("255"),
                     [](const UpscaleRequest& r) { EXPECT_EQ(r.scale, 255); }},
        AcceptedCase{"scale_minus_zero", with_scale("-0"),
                     [](const UpscaleRequest& r) { EXPECT_EQ(r.scale, 0); }},
        AcceptedCase{"jpg_quality_0", upscale_json(R"("jpg_quality":0)"),
                     [](const UpscaleRequest& r) { EXPECT_EQ(r.jpg_quality, 0); }},
        AcceptedCase{"jpg_quality_255", upscale_json(R"("jpg_quality":255)"),
                     [](const UpscaleRequest& r) { EXPECT_EQ(r.jpg_quality, 255); }},
        AcceptedCase{"target_size_0", upscale_json(R"("target_size":0)"),
                     [](const UpscaleRequest& r) { EXPECT_EQ(r.target_size, 0u); }},
        AcceptedCase{"target_size_max", upscale_json(R"("target_size":4294967295)"),
                     [](const UpscaleRequest& r) { EXPECT_EQ(r.target_size, 4294967295u); }},
        AcceptedCase{"fill_black", upscale_json(R"("fit_mode":"fill_black")"),
                     [](const UpscaleRequest& r) { EXPECT_EQ(r.fit_mode, FitMode::fill_black); }},
        AcceptedCase{"crop_center", upscale_json(R"("fit_mode":"crop_center")"),
                     [](const UpscaleRequest& r) { EXPECT_EQ(r.fit_mode, FitMode::crop_center); }},
        AcceptedCase{"stretch", upscale_json(R"("fit_mode":"stretch")"),
                     [](const UpscaleRequest& r) { EXPECT_EQ(r.fit_mode, FitMode::stretch); }},
        AcceptedCase{"none_with_target", upscale_json(R"("target_size":3000,"fit_mode":"none")"),
                     [](const UpscaleRequest& r) {
                         // An explicit "none" is a real variant stored in the optional, which is
                         // different from leaving fit_mode out.
                         EXPECT_EQ(r.fit_mode, FitMode::none);
                         EXPECT_EQ(r.target_size, 3000u);
                     }},
        AcceptedCase{"null_fit_with_target", upscale_json(R"("target_size":3000,"fit_mode":null)"),
                     [](const UpscaleRequest& r) {
                         EXPECT_FALSE(r.fit_mode.has_value());
                         // An absent fit_mode stays empty. Callers resolve it through
                         // default_fit_mode, which this row shows is fill_black.
                         EXPECT_EQ(r.fit_mode.value_or(default_fit_mode), FitMode::fill_black);
                     }},
        AcceptedCase{"force_cpu_false", upscale_json(R"("force_cpu":false)"),
                     [](const UpscaleRequest& r) { EXPECT_EQ(r.force_cpu, false); }}),
    CaseName{});

// The reader checks only that each text is a string. Empty paths and an empty model pass through,
// so any content checks must happen after reading.
TEST(ReadUpscaleRequest, EmptyTextsAreAccepted) {
    auto request =
        read_upscale_request(R"({"input_path":"","output_path":"","model":"","scale":1})");
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request->input_path, "");
    EXPECT_EQ(request->output_path, "");
    EXPECT_EQ(request->model, "");
}

// The message is the exact error text the reader must return for the JSON.
struct RejectedCase {
    const char* name;
    friend void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name; }
    std::string json;
    std::string message;
};

class ReadUpscaleRequestRejects : public ::testing::TestWithParam<RejectedCase> {};

// The comparison is exact text equality, so rewording any message breaks these rows. When several
// problems exist, the reader reports only the first one met in document order. In {"scale":300},
// the out-of-range value wins over the three keys that are missing.
TEST_P(ReadUpscaleRequestRejects, WithMessage) {
    const auto& c = GetParam();
    auto request = read_upscale_request(c.json);
    ASSERT_FALSE(request.ok()) << c.json;
    EXPECT_EQ(request.error(), c.message);
}

// This is the variant list that every fit_mode error appends after "expected one of ", in the
// order the messages give it.
constexpr const char* fit_modes = "`fill_black`, `crop_center`, `stretch`, `none`";

// Numbers written with a fraction or exponent count as floating point even when they are integral:
// 1e2 is reported as `100.0`. Out-of-range integers give "invalid value", while strings, null and
// booleans give "invalid type". A value beyond u64, such as 18446744073709551616, is read as a
// double and printed as 18446744073709552000.0. A repeated key is rejected before its value is
// examined, which is why "scale":4.5 reports a duplicate.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadUpscaleRequestRejects,
    ::testing::Values(
        // missing required keys, named in declaration order
        RejectedCase{"empty_object", "{}", "missing field `input_path`"},
        RejectedCase{"no_model_even_with_force_cpu",
                     R"({"input_path":"a","output_path":"b","scale":4,"force_cpu":true})",
                     "missing field `model`"},
        RejectedCase{"no_scale", R"({"input_path":"a","output_path":"b","model":"m"})",
                     "missing field `scale`"},
        RejectedCase{"only_unknown_keys", R"({"model2":"m"})", "missing field `input_path`"},
        // duplicates
        RejectedCase{"model_twice", upscale_json(R"("model":"n")"), "duplicate field `model`"},
        RejectedCase{"optional_twice_first_null",
                     upscale_json(R"("target_size":null,"target_size":3000)"),
                     "duplicate field `target_size`"},
        RejectedCase{"duplicate_seen_before_bad_value", upscale_json(R"("scale":4.5)"),
                     "duplicate field `scale`"},
        // integers
        RejectedCase{"scale_float_4_0", with_scale("4.0"),
                     "invalid type: floating point `4.0`, expected u8"},
        RejectedCase{"scale_exponent", with_scale("1e2"),
                     "invalid type: floating point `100.0`, expected u8"},
        RejectedCase{"scale_fraction", with_scale("2.5"),
                     "invalid type: floating point `2.5`, expected u8"},
        RejectedCase{"scale_negative_fraction", with_scale("-2.5"),
                     "invalid type: floating point `-2.5`, expected u8"},
        RejectedCase{"scale_large_exponent", with_scale("1E20"),
                     "invalid type: floating point `100000000000000000000.0`, expected u8"},
        RejectedCase{"scale_small_exponent", with_scale("1.5e-7"),
                     "invalid type: floating point `0.00000015`, expected u8"},
        RejectedCase{"scale_negative_zero_float", with_scale("-0.0"),
                     "invalid type: floating point `-0.0`, expected u8"},
        RejectedCase{"scale_negative", with_scale("-2"),
                     "invalid value: integer `-2`, expected u8"},
        RejectedCase{"scale_256", with_scale("256"), "invalid value: integer `256`, expected u8"},
        RejectedCase{"scale_text", with_scale(R"("4")"), "invalid type: string \"4\", expected u8"},
        RejectedCase{"scale_null", with_scale("null"), "invalid type: null, expected u8"},
        RejectedCase{"scale_bool", with_scale("true"), "invalid type: boolean `true`, expected u8"},
        RejectedCase{"jpg_quality_256", upscale_json(R"("jpg_quality":256)"),
                     "invalid value: integer `256`, expected u8"},
        RejectedCase{"jpg_quality_float", upscale_json(R"("jpg_quality":95.0)"),
                     "invalid type: floating point `95.0`, expected u8"},
        RejectedCase{"target_size_2_pow_32", upscale_json(R"("target_size":4294967296)"),
                     "invalid value: integer `4294967296`, expected u32"},
        RejectedCase{"target_size_negative", upscale_json(R"("target_size":-1)"),
                     "invalid value: integer `-1`, expected u32"},
        RejectedCase{"target_size_beyond_u64",
                     upscale_json(R"("target_size":18446744073709551616)"),
                     "invalid type: floating point `18446744073709552000.0`, expected u32"},
        RejectedCase{"target_size_tiny_exponent", upscale_json(R"("target_size":3e-3)"),
                     "invalid type: floating point `0.003`, expected u32"},
        RejectedCase{"target_size_text", upscale_json(R"("target_size":"3000")"),
                     "invalid type: string \"3000\", expected u32"},
        // texts
        RejectedCase{"model_null", R"({"input_path":"a","output_path":"b","model":null,"scale":4})",
                     "invalid type: null, expected a string"},
        RejectedCase{"input_path_number",
                     R"({"input_path":5,"output_path":"b","model":"m","scale":4})",
                     "invalid type: integer `5`, expected a string"},
        RejectedCase{"output_path_array",
                     R"({"input_path":"a","output_path":[],"model":"m","scale":4})",
                     "invalid type: sequence, expected a string"},
        RejectedCase{"output_format_object", upscale_json(R"("output_format":{})"),
                     "invalid type: map, expected a string"},
        // fit_mode
        RejectedCase{"fit_mode_fit", upscale_json(R"("fit_mode":"fit")"),
                     std::string("unknown variant `fit`, expected one of ") + fit_modes},
        RejectedCase{"fit_mode_upper_case", upscale_json(R"("fit_mode":"STRETCH")"),
                     std::string("unknown variant `STRETCH`, expected one of ") + fit_modes},
        RejectedCase{"fit_mode_number", upscale_json(R"("fit_mode":1)"),
                     std::string("invalid type: integer `1`, expected one of ") + fit_modes},
        // booleans
        RejectedCase{"force_cpu_text", upscale_json(R"("force_cpu":"yes")"),
                     "invalid type: string \"yes\", expected a boolean"},
        RejectedCase{"force_cpu_number", upscale_json(R"("force_cpu":1)"),
                     "invalid type: integer `1`, expected a boolean"},
        // the request itself
        RejectedCase{"not_an_object_array", R"(["a","b","m",4])",
                     "invalid type: sequence, expected struct UpscaleRequest"},
        RejectedCase{"not_an_object_null", "null",
                     "invalid type: null, expected struct UpscaleRequest"},
        RejectedCase{"not_an_object_text", R"("a\"b")",
                     "invalid type: string \"a\\\"b\", expected struct UpscaleRequest"},
        // the first problem in document order is the one reported
        RejectedCase{"first_problem_wins",
                     R"({"scale":4.0,"model":null,"input_path":"a","output_path":"b"})",
                     "invalid type: floating point `4.0`, expected u8"},
        RejectedCase{"bad_value_before_missing_key", R"({"scale":300})",
                     "invalid value: integer `300`, expected u8"}),
    CaseName{});

TEST(ReadUpscaleRequest, MalformedJsonGivesTheParserText) {
    for (const char* json : {"", "{", R"({"input_path":})", "{'a':1}", R"({"a":1} x)", "[1,]",
                             R"({"a":"\x"})", "{\"a\":\"\xff\"}"}) {
        auto request = read_upscale_request(json);
        ASSERT_FALSE(request.ok()) << json;
        // rfind(prefix, 0) can match only at position 0, so comparing it with 0 is the usual
        // starts-with test.
        EXPECT_EQ(request.error().rfind("parse error at line 1, column ", 0), 0u)
            << request.error();
        // The text goes to the page as a JSON string: it must serialise.
        EXPECT_NO_THROW((void)nlohmann::json(request.error()).dump()) << json;
    }
}

TEST(ReadUpscaleRequest, NothingMayFollowTheValueNotEvenAfterANulByte) {
    // The JSON parser alone would end the input at a NUL between tokens and
    // accept these.
    const std::string valid = upscale_json("");
    // The (pointer, length) constructor is needed because a plain literal would stop at its first
    // NUL. The 8-byte tail is a NUL followed by a whole second object.
    for (const std::string& tail : {std::string("\0", 1), std::string("\0\0", 2),
                                    std::string(" \0}", 3), std::string("\0{\"x\":1}", 8)}) {
        auto request = read_upscale_request(valid + tail);
        ASSERT_FALSE(request.ok()) << "tail of " << tail.size() << " bytes accepted";
        EXPECT_EQ(request.error().rfind("parse error at line 1, column ", 0), 0u)
            << request.error();
        // The error must name the NUL as <U+0000> and say that end of input was expected. That
        // shows the check covers the full string length, not just the bytes before the first NUL.
        EXPECT_NE(request.error().find("<U+0000>'; expected end of input"), std::string::npos)
            << request.error();
    }
    // Inside a string a raw NUL is the parser's own error, as before.
    auto in_string = read_upscale_request(std::string("{\"input_path\":\"a\0b\"}", 20));
    ASSERT_FALSE(in_string.ok());
    EXPECT_NE(in_string.error().find("U+0000"), std::string::npos) << in_string.error();
}

TEST(ReadUpscaleRequest, ParserTextQuotingHugeInputStaysShort) {
    // The string is left unterminated after a million bytes, so the parser's error quotes a huge
    // token.
    const std::string json = R"({"input_path":")" + std::string(1'000'000, 'a');
    auto request = read_upscale_request(json);
    ASSERT_FALSE(request.ok());
    // The error must stay under 400 bytes however long the quoted input is. This keeps the message
    // small enough to pass on as one line of text.
    EXPECT_LT(request.error().size(), 400u);
    EXPECT_EQ(request.error().rfind("parse error", 0), 0u);
}

TEST(ReadUpscaleRequest, DeeplyNestedUnknownValueIsSkippedWithoutRecursion) {
    // The test expects 200000 levels of brackets under an unknown key to be skipped, and the read
    // to succeed.
    const std::size_t depth = 200'000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    auto request = read_upscale_request(upscale_json("\"junk\":" + nested));
    ASSERT_TRUE(request.ok()) << request.error();

    // The same brackets as the whole document are rejected by their type as a sequence, since a
    // request must be an object.
    auto as_request = read_upscale_request(nested);
    ASSERT_FALSE(as_request.ok());
    EXPECT_EQ(as_request.error(), "invalid type: sequence, expected struct UpscaleRequest");
}

// Every batch field is set at once. The trailing "x" shows that unknown keys are skipped here just
// as in the single request.
TEST(ReadBatchRequest, ReadsEveryField) {
    auto request = read_batch_request(batch_json(
        R"("target_size":4000,"fit_mode":"stretch","output_format":"png","jpg_quality":100,"force_cpu":false,"x":1)"));
    ASSERT_TRUE(request.ok()) << request.error();
    BatchRequest expected;
    expected.input_paths = {"/in/a.png", "/in/b.webp"};
    expected.output_dir = "/out";
    expected.model = "m";
    expected.scale = 2;
    expected.target_size = 4000u;
    expected.fit_mode = FitMode::stretch;
    expected.output_format = "png";
    expected.jpg_quality = 100;
    expected.force_cpu = false;
    EXPECT_EQ(*request, expected);
}

// An empty input_paths list is valid, and key order does not matter. The batch reader, like the
// single one, does not reject empty values.
TEST(ReadBatchRequest, AcceptsAnEmptyList) {
    auto request =
        read_batch_request(R"({"model":"m","scale":4,"output_dir":"","input_paths":[]})");
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_TRUE(request->input_paths.empty());
}

// This suite reuses the RejectedCase rows and the exact-text rule, but feeds the rows to
// read_batch_request.
class ReadBatchRequestRejects : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(ReadBatchRequestRejects, WithMessage) {
    const auto& c = GetParam();
    auto request = read_batch_request(c.json);
    ASSERT_FALSE(request.ok()) << c.json;
    EXPECT_EQ(request.error(), c.message);
}

// Entries in input_paths are type-checked one by one, and their errors name the entry's type. An
// upscale-shaped object fails on the first missing batch key, so neither reader accepts the
// other's shape.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadBatchRequestRejects,
    ::testing::Values(
        RejectedCase{"empty_object", "{}", "missing field `input_paths`"},
        RejectedCase{"no_output_dir", R"({"input_paths":[],"model":"m","scale":4})",
                     "missing field `output_dir`"},
        RejectedCase{"paths_not_a_list",
                     R"({"input_paths":"/a.png","output_dir":"o","model":"m","scale":4})",
                     "invalid type: string \"/a.png\", expected a sequence"},
        RejectedCase{"paths_null", R"({"input_paths":null,"output_dir":"o","model":"m","scale":4})",
                     "invalid type: null, expected a sequence"},
        RejectedCase{"path_entry_number",
                     R"({"input_paths":["a",1],"output_dir":"o","model":"m","scale":4})",
                     "invalid type: integer `1`, expected a string"},
        RejectedCase{"path_entry_null",
                     R"({"input_paths":[null],"output_dir":"o","model":"m","scale":4})",
                     "invalid type: null, expected a string"},
        RejectedCase{"path_entry_list",
                     R"({"input_paths":[["a"]],"output_dir":"o","model":"m","scale":4})",
                     "invalid type: sequence, expected a string"},
        RejectedCase{"paths_twice", batch_json(R"("input_paths":[])"),
                     "duplicate field `input_paths`"},
        RejectedCase{"jpg_quality_float", batch_json(R"("jpg_quality":4.0)"),
                     "invalid type: floating point `4.0`, expected u8"},
        RejectedCase{"fit_mode_unknown", batch_json(R"("fit_mode":"fill")"),
                     std::string("unknown variant `fill`, expected one of ") + fit_modes},
        RejectedCase{"upscale_request_shape",
                     R"({"input_path":"a","output_path":"b","model":"m","scale":4})",
                     "missing field `input_paths`"},
        RejectedCase{"not_an_object", "[]",
                     "invalid type: sequence, expected struct BatchRequest"}),
    CaseName{});

// Each of the four modes must survive to_string followed by parse_fit_mode. Parsing is exact: a
// different case, an empty text and a trailing space all give an empty optional.
TEST(FitModeText, RoundTripsAndRefusesOthers) {
    for (const FitMode mode :
         {FitMode::fill_black, FitMode::crop_center, FitMode::stretch, FitMode::none}) {
        EXPECT_EQ(parse_fit_mode(to_string(mode)), mode);
    }
    EXPECT_EQ(to_string(FitMode::crop_center), "crop_center");
    EXPECT_FALSE(parse_fit_mode("None").has_value());
    EXPECT_FALSE(parse_fit_mode("").has_value());
    EXPECT_FALSE(parse_fit_mode("fill_black ").has_value());
}

// The shared fields are copied from the batch without change: "PNG" stays upper case and
// jpg_quality 0 stays 0. The expected request is built by the reader, so both sides come from the
// same parsing rules.
TEST(MakeEntryRequest, CopiesTheSharedFieldsUnchanged) {
    auto batch = read_batch_request(batch_json(
        R"("target_size":7000,"fit_mode":"none","output_format":"PNG","jpg_quality":0,"force_cpu":true)"));
    ASSERT_TRUE(batch.ok()) << batch.error();
    // The caller supplies both paths; make_entry_request takes them as given and does not derive
    // them from output_dir.
    const UpscaleRequest entry = make_entry_request(*batch, "/in/b.webp", "/out/b_7000.PNG");
    auto expected = read_upscale_request(
        R"({"input_path":"/in/b.webp","output_path":"/out/b_7000.PNG","model":"m","scale":2,)"
        R"("target_size":7000,"fit_mode":"none","output_format":"PNG","jpg_quality":0,"force_cpu":true})");
    ASSERT_TRUE(expected.ok()) << expected.error();
    EXPECT_EQ(entry, *expected);
}

// ---------------------------------------------------------------- writing

TEST(WriteUpscaleResult, FinishedRun) {
    const auto result = make_finished_result("/home/u/.qm_upscaler_tmp_1.jpg", 3000, 3000, "gpu");
    // The expected text fixes the key order success, output_path, width, height, error, mode,
    // which is not alphabetical. The JSON that to_json returns must therefore keep insertion order
    // when dumped.
    EXPECT_EQ(to_json(result).dump(),
              R"({"success":true,"output_path":"/home/u/.qm_upscaler_tmp_1.jpg","width":3000,)"
              R"("height":3000,"error":null,"mode":"gpu"})");
}

TEST(WriteUpscaleResult, NoOutputKeepsTheMode) {
    // A no-output result carries no path and zero sizes, but it still records the mode that ran.
    const auto result = make_no_output_result("cpu");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(
        to_json(result).dump(),
        R"({"success":false,"output_path":"","width":0,"height":0,"error":"Kein Output","mode":"cpu"})");
}

TEST(WriteUpscaleResult, FailedBatchEntryHasNullMode) {
    // A failed batch entry writes mode as null, unlike the no-output result, which keeps its mode
    // string.
    const auto result = make_failed_entry_result("Engine-Fehler: GPU: x | CPU: y");
    EXPECT_EQ(
        to_json(result).dump(),
        R"({"success":false,"output_path":"","width":0,"height":0,"error":"Engine-Fehler: GPU: x | CPU: y","mode":null})");
}

TEST(WriteUpscaleResult, LargestSizesStayIntegers) {
    // The largest u32 width is written as a plain integer, and the quote and backslash in the path
    // are escaped in the dump.
    const auto result = make_finished_result("a\"b\\c", 4294967295u, 0, "cpu");
    EXPECT_EQ(to_json(result).dump(),
              R"({"success":true,"output_path":"a\"b\\c","width":4294967295,"height":0,)"
              R"("error":null,"mode":"cpu"})");
}

TEST(WriteUpscaleResult, TextFormReplacesInvalidUtf8) {
    const auto result = make_failed_entry_result("bad \xff byte (os error 2)");
    // to_json_text replaces the invalid 0xFF byte with U+FFFD (bytes EF BF BD) rather than
    // failing. This is why the failed-entry error above can still be written.
    EXPECT_EQ(to_json_text(result),
              "{\"success\":false,\"output_path\":\"\",\"width\":0,\"height\":0,"
              "\"error\":\"bad \xEF\xBF\xBD byte (os error 2)\",\"mode\":null}");
}

TEST(WriteBatchResult, CountsAndOrder) {
    // The counts come from the entries: success counts results whose success is true (2 here),
    // failed counts the others (2), and total is their sum (4). The results list keeps the input
    // order.
    auto batch = make_batch_result({
        make_finished_result("/out/a_3000.jpg", 3000, 3000, "cpu"),
        make_failed_entry_result("Input not found: /in/b.png"),
        make_no_output_result("gpu"),
        make_finished_result("/out/c_3000.jpg", 3000, 3000, "gpu"),
    });
    EXPECT_EQ(batch.total, 4u);
    EXPECT_EQ(batch.success, 2u);
    EXPECT_EQ(batch.failed, 2u);
    EXPECT_EQ(
        to_json_text(batch),
        R"({"total":4,"success":2,"failed":2,"results":[)"
        R"({"success":true,"output_path":"/out/a_3000.jpg","width":3000,"height":3000,"error":null,"mode":"cpu"},)"
        R"({"success":false,"output_path":"","width":0,"height":0,"error":"Input not found: /in/b.png","mode":null},)"
        R"({"success":false,"output_path":"","width":0,"height":0,"error":"Kein Output","mode":"gpu"},)"
        R"({"success":true,"output_path":"/out/c_3000.jpg","width":3000,"height":3000,"error":null,"mode":"gpu"}]})");
}

TEST(WriteBatchResult, EmptyBatchWritesAnEmptyList) {
    // An empty batch writes zero counts and an empty array, not null.
    EXPECT_EQ(to_json(make_batch_result({})).dump(),
              R"({"total":0,"success":0,"failed":0,"results":[]})");
}

TEST(WriteBatchResult, WideCountsStayIntegers) {
    // This batch is built directly, so its counts need not agree with its empty results list. The
    // largest u64 values must still print as exact integers, with no floating-point form.
    BatchResult batch;
    batch.total = 18446744073709551615ull;
    batch.success = 0;
    batch.failed = 18446744073709551615ull;
    EXPECT_EQ(
        to_json(batch).dump(),
        R"({"total":18446744073709551615,"success":0,"failed":18446744073709551615,"results":[]})");
}

} // namespace
} // namespace qm::upscaler
