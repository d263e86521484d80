// Out-of-line deleters for the handles of c_handles.hpp, so that only this file
// needs the C libraries' headers to release them.
#include "imaging/c_handles.hpp"

#include <spng.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/demux.h>
#include <webp/types.h>

namespace qm::imaging {

void SpngCtxDeleter::operator()(spng_ctx* ctx) const noexcept {
    spng_ctx_free(ctx);
}

void TjHandleDeleter::operator()(void* handle) const noexcept {
    tjDestroy(handle);
}

void TjBufferDeleter::operator()(unsigned char* buffer) const noexcept {
    tjFree(buffer);
}

void WebPBufferDeleter::operator()(void* buffer) const noexcept {
    WebPFree(buffer);
}

void WebPAnimDecoderDeleter::operator()(WebPAnimDecoder* decoder) const noexcept {
    WebPAnimDecoderDelete(decoder);
}

void FdDeleter::operator()(pointer p) const noexcept {
    // Only descriptors opened for reading end here; a writer closes its own
    // descriptor and checks the result.
    ::close(p.fd);
}

} // namespace qm::imaging
