// Fuzz target: the JPEG decoder on any bytes, without the signature check in
// front, so that the fuzzer spends its time inside the decoder (see
// image_checks.hpp for what is checked).
#include "image_checks.hpp"

QM_FUZZ_ENTRY(decode_jpeg)(const std::uint8_t* data, std::size_t size) {
    qm::fuzz::check_decode(std::span<const std::uint8_t>(data, size),
                           qm::imaging::ImageFormat::jpeg);
    return 0;
}
