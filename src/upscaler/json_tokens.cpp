// Records nlohmann-json's SAX events as tokens, and the serde-style value
// descriptions used in the request readers' messages.
#include "upscaler/json_tokens.hpp"

#include "common/utf8.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace qm::upscaler {
namespace {

// Parser messages quote the input they stopped at, which may be a huge string
// literal; the page shows the message in one line, so keep it short.
constexpr std::size_t max_parse_message_bytes = 300;

// The parser quotes raw input bytes, which need not be UTF-8; error texts
// travel to the page as JSON strings, so invalid bytes become U+FFFD, and the
// text is cut at a character boundary.
std::string readable_message(std::string_view raw) {
    std::string out;
    while (!raw.empty()) {
        std::size_t length = utf8_sequence_length(raw);
        const bool valid = length != 0;
        if (!valid)
            length = 1;
        const std::size_t added = valid ? length : 3;
        if (out.size() + added > max_parse_message_bytes) {
            out += "\u2026";
            break;
        }
        if (valid) {
            out.append(raw.substr(0, length));
        } else {
            out += "\uFFFD";
        }
        raw.remove_prefix(length);
    }
    return out;
}

class TokenRecorder : public nlohmann::json::json_sax_t {
public:
    bool null() override { return push(JsonTokenKind::null); }
    bool boolean(bool value) override {
        push(JsonTokenKind::boolean);
        m_tokens.back().boolean = value;
        return true;
    }
    bool number_integer(number_integer_t value) override {
        push(JsonTokenKind::integer);
        m_tokens.back().integer = value;
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override {
        push(JsonTokenKind::unsigned_integer);
        m_tokens.back().unsigned_integer = value;
        return true;
    }
    bool number_float(number_float_t value, const string_t& spelling) override {
        push(JsonTokenKind::floating);
        m_tokens.back().floating = value;
        m_tokens.back().text = spelling;
        return true;
    }
    bool string(string_t& value) override {
        push(JsonTokenKind::string);
        m_tokens.back().text = std::move(value);
        return true;
    }
    bool binary(binary_t& /*value*/) override {
        // Only the binary formats (CBOR, MessagePack, ...) produce this.
        m_error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t /*elements*/) override {
        return push(JsonTokenKind::begin_object);
    }
    bool key(string_t& value) override {
        push(JsonTokenKind::key);
        m_tokens.back().text = std::move(value);
        return true;
    }
    bool end_object() override { return push(JsonTokenKind::end_object); }
    bool start_array(std::size_t /*elements*/) override { return push(JsonTokenKind::begin_array); }
    bool end_array() override { return push(JsonTokenKind::end_array); }
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) override {
        // what() starts with "[json.exception.parse_error.101] ": an id that
        // means nothing to the user.
        std::string_view message = ex.what();
        if (!message.empty() && message.front() == '[') {
            const auto end = message.find("] ");
            if (end != std::string_view::npos)
                message.remove_prefix(end + 2);
        }
        m_error = readable_message(message);
        return false;
    }

    std::vector<JsonToken>& tokens() { return m_tokens; }
    const std::string& error() const { return m_error; }

private:
    bool push(JsonTokenKind kind) {
        m_tokens.push_back(JsonToken{});
        m_tokens.back().kind = kind;
        return true;
    }

    std::vector<JsonToken> m_tokens;
    std::string m_error;
};

// Rust's Display of a float: the shortest digits that read back as the same
// value, laid out without an exponent (1e20 is "100000000000000000000", not
// the exact binary value's digits); serde then adds ".0" to an integral
// value, giving "4.0" and "100.0" (for 1e2).
std::string format_float(const JsonToken& token) {
    if (!std::isfinite(token.floating))
        return token.text; // e.g. 1e999
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, token.floating,
                                         std::chars_format::scientific);
    if (ec != std::errc{})
        return token.text;
    // buffer holds "[-]d[.ddd]e(+|-)xx"
    const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e_at = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e_at);
    int exponent = 0;
    const std::string_view exponent_text = scientific.substr(e_at + 1);
    const char* exponent_begin = exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0);
    std::from_chars(exponent_begin, exponent_text.data() + exponent_text.size(), exponent);

    std::string text;
    if (!mantissa.empty() && mantissa.front() == '-') {
        text += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.')
            digits += c;
    }
    const long point = static_cast<long>(exponent) + 1; // digits before the point
    const long count = static_cast<long>(digits.size());
    if (point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else if (point >= count) {
        text += digits;
        text.append(static_cast<std::size_t>(point - count), '0');
        text += ".0";
    } else {
        text += digits.substr(0, static_cast<std::size_t>(point));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(point));
    }
    return text;
}

// Rust's Debug form of a string, as serde quotes it.
std::string quote_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u{";
                if (static_cast<unsigned char>(c) >= 0x10)
                    out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
                out += '}';
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// Returned when a caller reads past the end; see JsonCursor.
const JsonToken& past_end_token() {
    static const JsonToken token{JsonTokenKind::end_array, false, 0, 0, 0.0, {}};
    return token;
}

} // namespace

namespace {

// The parser's error for `text`, or nothing when it parses.
std::optional<std::string> parse_into(std::string_view text, TokenRecorder& recorder) {
    const bool parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &recorder,
                                                  nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    if (parsed)
        return std::nullopt;
    return recorder.error().empty() ? std::string("invalid JSON") : recorder.error();
}

} // namespace

Result<std::vector<JsonToken>> tokenize_json(std::string_view text) {
    TokenRecorder recorder;
    if (auto error = parse_into(text, recorder))
        return make_error(std::move(*error));

    // The parser takes a NUL byte between tokens for the end of the input
    // (for C strings), so a value followed by a NUL and anything at all
    // would pass. A parse that succeeded stopped at the first NUL (inside a
    // string it would have failed): it is a stray character after the
    // value, and gets the parser's own words for one, naming U+0000.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        std::string copy(text);
        copy[nul] = '\x01';
        TokenRecorder again;
        std::string error = parse_into(copy, again).value_or("invalid JSON");
        for (std::size_t at = error.find("<U+0001>"); at != std::string::npos;
             at = error.find("<U+0001>", at + 8))
            error.replace(at, 8, "<U+0000>");
        return make_error(std::move(error));
    }
    return std::move(recorder.tokens());
}

std::string describe_value(const JsonToken& token) {
    switch (token.kind) {
    case JsonTokenKind::null:
        return "null";
    case JsonTokenKind::boolean:
        return token.boolean ? "boolean `true`" : "boolean `false`";
    case JsonTokenKind::integer:
        return "integer `" + std::to_string(token.integer) + "`";
    case JsonTokenKind::unsigned_integer:
        return "integer `" + std::to_string(token.unsigned_integer) + "`";
    case JsonTokenKind::floating:
        return "floating point `" + format_float(token) + "`";
    case JsonTokenKind::string:
        return "string " + quote_string(token.text);
    case JsonTokenKind::begin_object:
        return "map";
    case JsonTokenKind::begin_array:
        return "sequence";
    case JsonTokenKind::key:
    case JsonTokenKind::end_object:
    case JsonTokenKind::end_array:
        break;
    }
    return "end of input";
}

std::string invalid_type_message(const JsonToken& token, std::string_view expected) {
    std::string message = "invalid type: ";
    message += describe_value(token);
    message += ", expected ";
    message += expected;
    return message;
}

Result<std::string> read_text(JsonCursor& cursor) {
    const JsonToken& token = cursor.peek();
    if (token.kind != JsonTokenKind::string) {
        return make_error(invalid_type_message(token, "a string"));
    }
    cursor.next();
    return token.text;
}

const JsonToken& JsonCursor::peek() const {
    return at_end() ? past_end_token() : m_tokens[m_position];
}

const JsonToken& JsonCursor::next() {
    const JsonToken& token = peek();
    if (!at_end())
        ++m_position;
    return token;
}

void JsonCursor::skip_value() {
    std::size_t depth = 0;
    do {
        if (at_end())
            return;
        switch (next().kind) {
        case JsonTokenKind::begin_object:
        case JsonTokenKind::begin_array:
            ++depth;
            break;
        case JsonTokenKind::end_object:
        case JsonTokenKind::end_array:
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
        // A key inside an object is followed by its value; the loop reads that
        // value in turn because the depth is still above zero.
    } while (depth > 0);
}

} // namespace qm::upscaler
