// Making byte strings (paths, other programs' output, parser messages that
// quote raw input) into valid UTF-8 before they travel to the page as JSON
// strings. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Length of the well-formed UTF-8 sequence at the start of `bytes` (1 to 4),
// or 0 when none starts there or `bytes` is empty. Overlong forms, UTF-16
// surrogates and code points above U+10FFFF are not well formed.
std::size_t utf8_sequence_length(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by one U+FFFD (the
// Unicode standard's recommended practice): a sequence cut short counts once,
// a stray byte once. Valid UTF-8 comes back unchanged.
std::string valid_utf8(std::string_view bytes);

} // namespace qm
