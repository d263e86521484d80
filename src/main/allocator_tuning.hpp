// How the window's process asks glibc's allocator to behave, once at start.
// Image buffers of many megabytes come and go with every run. glibc raises
// its mmap threshold after the first such buffer is freed and from then on
// keeps later ones in its arenas, where a long session piles up freed image
// memory that malloc_trim cannot give back; a fixed threshold of 4 MiB hands
// every big buffer straight back to the system when it is freed.
#pragma once

#include <malloc.h>

namespace qm::app {

inline constexpr int big_buffer_threshold = 4 * 1024 * 1024;

inline void tune_allocator_for_images() {
    ::mallopt(M_MMAP_THRESHOLD, big_buffer_threshold);
}

} // namespace qm::app
