/*
 * Replaces the program's operator new and delete with malloc and free, and counts the calls to new
 * made on a thread while count_allocations runs code there.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    // malloc(0) may return null, which would be mistaken for exhausted memory, hence one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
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

namespace kestrova::test {

int count_allocations(const std::function<void()>& code) {
    allocations = 0;
    counting = true;
    code();
    counting = false;
    return allocations;
}

}  // namespace kestrova::test
