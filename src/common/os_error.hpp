// The one wording of an operating-system failure: "{description} (os error
// {N})", the description always the C library's English one. strerror would
// follow LC_MESSAGES, which the window sets from the desktop, so a German
// desktop would otherwise get translated texts in some places and English in
// others. Any thread.
#pragma once

#include <string>

namespace qm {

// e.g. "No such file or directory (os error 2)"; an error number the C
// library does not know reads "Unknown error {N} (os error {N})".
std::string os_error_text(int error_number);

} // namespace qm
