#include "common/os_error.hpp"

#include <cstring>

namespace qm {

std::string os_error_text(int error_number) {
    // strerrordesc_np ignores the locale, unlike strerror.
    const char* description = ::strerrordesc_np(error_number);
    std::string text = description != nullptr ? std::string(description)
                                              : "Unknown error " + std::to_string(error_number);
    return text + " (os error " + std::to_string(error_number) + ")";
}

} // namespace qm
