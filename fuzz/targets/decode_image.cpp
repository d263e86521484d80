// Fuzz target: format recognition from the leading bytes, then whichever
// decoder the signature picks, and the header query (see image_checks.hpp).
#include "image_checks.hpp"

QM_FUZZ_ENTRY(decode_image)(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto by_content = qm::imaging::format_from_bytes(bytes);
    // Recognition looks at 16 bytes at most: more bytes never change it.
    QM_FUZZ_CHECK(by_content ==
                      qm::imaging::format_from_bytes(bytes.first(std::min<std::size_t>(size, 16))),
                  "");
    qm::fuzz::check_decode(bytes, std::nullopt);
    return 0;
}
