// A JSON text flattened into its parse events, in document order, and a cursor
// that walks them. The request readers need two things a JSON tree hides: a
// key written twice (a tree keeps one), and whether a number was written as an
// integer or with a fraction or exponent (4 versus 4.0). nlohmann-json's SAX
// parser reports both, so we record its events and read records from those.
// The parser is iterative and the cursor skips values with a depth counter, so
// deeply nested hostile input costs memory, never stack.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::upscaler {

enum class JsonTokenKind : std::uint8_t {
    null,
    boolean,
    integer,          // negative integer (int64)
    unsigned_integer, // non-negative integer (uint64)
    floating,         // written with a fraction or exponent, or too large for 64 bits
    string,
    key,
    begin_object,
    end_object,
    begin_array,
    end_array,
};

struct JsonToken {
    JsonTokenKind kind = JsonTokenKind::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0.0;
    // The contents of a string or key (valid UTF-8, escapes resolved); for a
    // floating number, its spelling in the source.
    std::string text;
};

// Parses one complete JSON value (nothing but whitespace may follow it).
// Malformed text or invalid UTF-8 gives the parser's description, e.g.
// "parse error at line 1, column 2: syntax error while parsing object key -
// ...", cut to a readable length. Never throws except on memory exhaustion.
// Any thread.
Result<std::vector<JsonToken>> tokenize_json(std::string_view text);

// Serde-style description of the value a token starts, for "invalid type"
// messages: null, boolean `true`, integer `-2`, floating point `4.0`,
// string "abc", sequence, map.
std::string describe_value(const JsonToken& token);

// "invalid type: {value}, expected {expected}"
std::string invalid_type_message(const JsonToken& token, std::string_view expected);

class JsonCursor;

// Reads one JSON string at the cursor; any other value gives
// "invalid type: {value}, expected a string" and leaves the cursor in place.
Result<std::string> read_text(JsonCursor& cursor);

// Reads tokens produced by tokenize_json. The stream is well-formed by
// construction; reading past its end yields an end_array token rather than
// undefined behaviour, so a caller bug cannot turn into a crash.
class JsonCursor {
public:
    explicit JsonCursor(std::span<const JsonToken> tokens, std::size_t position = 0)
        : m_tokens(tokens), m_position(position) {}

    bool at_end() const { return m_position >= m_tokens.size(); }
    std::size_t position() const { return m_position; }
    const JsonToken& peek() const;
    const JsonToken& next();
    // Steps over one whole value (a scalar, or an object or array with all
    // that it contains).
    void skip_value();

private:
    std::span<const JsonToken> m_tokens;
    std::size_t m_position = 0;
};

} // namespace qm::upscaler
