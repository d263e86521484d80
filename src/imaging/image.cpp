// Allocation of image buffers with overflow checks. Buffers come from plain
// new[] so that an image that is about to be overwritten can skip its
// zero-fill (create_uninitialized), and a large one can be passed on to the
// next image of a job (recycle_image_memory).
#include "imaging/image.hpp"

#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace qm::imaging {

namespace {

constexpr std::size_t recycle_min_bytes = 32u << 20;
// A taken-over buffer returns an unused tail of at least this much.
constexpr std::size_t trim_min_bytes = 4u << 20;

struct Recycler {
    std::mutex lock;
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
};

// Never destroyed, so that a recycle or release during static destruction
// stays safe.
Recycler& recycler() {
    static auto* instance = new Recycler;
    return *instance;
}

// The kept buffer when it suits an image of `size` bytes, else nothing.
std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t> take_recycled(std::size_t size) {
    if (size < recycle_min_bytes)
        return {};
    Recycler& r = recycler();
    std::lock_guard guard(r.lock);
    if (!r.data || r.capacity < size || size < r.capacity / 2)
        return {};
    return {std::move(r.data), std::exchange(r.capacity, 0)};
}

// Drops the pages behind [size, capacity) of a buffer: they read as zero
// afterwards and take no memory until written again (private anonymous
// memory, which is what new[] hands out for blocks this large).
void trim_tail(std::uint8_t* data, std::size_t size, std::size_t capacity) {
    if (capacity - size < trim_min_bytes)
        return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + capacity) & ~(page - 1);
    if (begin < end)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

} // namespace

std::optional<std::uint64_t> checked_image_bytes(std::uint64_t width, std::uint64_t height,
                                                 ColorType type) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t bpp = bytes_per_pixel(type);
    if (width != 0 && height > max / width)
        return std::nullopt;
    const std::uint64_t pixels = width * height;
    if (pixels != 0 && bpp > max / pixels)
        return std::nullopt;
    return pixels * bpp;
}

void recycle_image_memory(Image&& image) {
    Image kept = std::move(image);
    if (kept.m_capacity < recycle_min_bytes)
        return;
    std::unique_ptr<std::uint8_t[]> dropped; // the older buffer, freed outside the lock
    Recycler& r = recycler();
    std::lock_guard guard(r.lock);
    dropped = std::move(r.data);
    r.data = std::move(kept.m_data);
    r.capacity = kept.m_capacity;
}

void release_recycled_image_memory() {
    std::unique_ptr<std::uint8_t[]> dropped;
    {
        Recycler& r = recycler();
        std::lock_guard guard(r.lock);
        dropped = std::move(r.data);
        r.capacity = 0;
    } // freed outside the lock
}

Image::Image(const Image& other)
    : m_width(other.m_width), m_height(other.m_height), m_type(other.m_type),
      m_data(std::make_unique_for_overwrite<std::uint8_t[]>(other.m_size)), m_size(other.m_size),
      m_capacity(other.m_size) {
    if (m_size != 0)
        std::memcpy(m_data.get(), other.m_data.get(), m_size);
}

Image& Image::operator=(const Image& other) {
    if (this != &other)
        *this = Image(other);
    return *this;
}

Image::Image(Image&& other) noexcept
    : m_width(std::exchange(other.m_width, 0)), m_height(std::exchange(other.m_height, 0)),
      m_type(other.m_type), m_data(std::move(other.m_data)), m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        m_width = std::exchange(other.m_width, 0);
        m_height = std::exchange(other.m_height, 0);
        m_type = other.m_type;
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

Result<Image> Image::allocate(std::uint32_t width, std::uint32_t height, ColorType type,
                              bool zero_filled) {
    const auto total = checked_image_bytes(width, height, type);
    if (!total || *total > std::numeric_limits<std::size_t>::max() / 2)
        return make_error("Image dimensions are too large");
    const auto size = static_cast<std::size_t>(*total);
    try {
        Image image;
        auto [data, capacity] = take_recycled(size);
        if (data) {
            trim_tail(data.get(), size, capacity);
            if (zero_filled)
                std::memset(data.get(), 0, size);
        } else {
            data = zero_filled ? std::make_unique<std::uint8_t[]>(size)
                               : std::make_unique_for_overwrite<std::uint8_t[]>(size);
            capacity = size;
        }
        image.m_data = std::move(data);
        image.m_size = size;
        image.m_capacity = capacity;
        image.m_width = width;
        image.m_height = height;
        image.m_type = type;
        return image;
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory allocating a " + std::to_string(width) + " x " +
                          std::to_string(height) + " image");
    } catch (const std::length_error&) {
        return make_error("Image dimensions are too large");
    }
}

Result<Image> Image::create(std::uint32_t width, std::uint32_t height, ColorType type) {
    return allocate(width, height, type, true);
}

Result<Image> Image::create_uninitialized(std::uint32_t width, std::uint32_t height,
                                          ColorType type) {
    return allocate(width, height, type, false);
}

} // namespace qm::imaging
