// Owning handles for the C resources of the codec libraries and the operating
// system: one unique_ptr alias with a stateless deleter per resource. The
// deleters are defined out of line so that this header pulls in none of the
// libraries' headers. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct spng_ctx;
struct WebPAnimDecoder;

namespace qm::imaging {

struct SpngCtxDeleter {
    void operator()(spng_ctx* ctx) const noexcept; // spng_ctx_free
};
using SpngCtxPtr = std::unique_ptr<spng_ctx, SpngCtxDeleter>;

// A TurboJPEG instance (tjhandle is a void pointer).
struct TjHandleDeleter {
    void operator()(void* handle) const noexcept; // tjDestroy
};
using TjHandlePtr = std::unique_ptr<void, TjHandleDeleter>;

// A buffer that TurboJPEG allocated (tjAlloc, or tjCompress2 growing one).
struct TjBufferDeleter {
    void operator()(unsigned char* buffer) const noexcept; // tjFree
};
using TjBufferPtr = std::unique_ptr<unsigned char, TjBufferDeleter>;

// Memory returned by libwebp's allocating calls (WebPDecodeRGBA, WebPEncode*…).
struct WebPBufferDeleter {
    void operator()(void* buffer) const noexcept; // WebPFree
};
using WebPBufferPtr = std::unique_ptr<std::uint8_t, WebPBufferDeleter>;

struct WebPAnimDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const noexcept; // WebPAnimDecoderDelete
};
using WebPAnimDecoderPtr = std::unique_ptr<WebPAnimDecoder, WebPAnimDecoderDeleter>;

// A file descriptor. unique_ptr needs a nullable "pointer" type, so the
// descriptor is wrapped in one whose null value is -1. Writers that must see
// the result of close() release() the descriptor and close it themselves.
struct FdDeleter {
    struct pointer {
        int fd = -1;
        pointer() = default;
        pointer(std::nullptr_t) {}
        explicit pointer(int descriptor) : fd(descriptor) {}
        explicit operator bool() const { return fd >= 0; }
        friend bool operator==(pointer a, pointer b) { return a.fd == b.fd; }
    };
    void operator()(pointer p) const noexcept; // close, result ignored
};
using UniqueFd = std::unique_ptr<int, FdDeleter>;

} // namespace qm::imaging
