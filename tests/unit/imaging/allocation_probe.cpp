// Replaces the global operator new/delete of the imaging test executable with
// malloc/free plus a per-thread record of the largest request while a
// LargestAllocation is alive. Only plain thread_local scalars are touched, so
// the hooks are safe before main and on any thread.
#include "test_support.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool armed = false;
thread_local std::size_t largest = 0;

void* allocate(std::size_t size) {
    if (armed && size > largest)
        largest = size;
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace qm::imaging::test {

LargestAllocation::LargestAllocation() {
    largest = 0;
    armed = true;
}
LargestAllocation::~LargestAllocation() {
    armed = false;
}
std::size_t LargestAllocation::bytes() const {
    return largest;
}

} // namespace qm::imaging::test
