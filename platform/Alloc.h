// Allocation for the core: page-aligned sample blocks and owned objects, both
// through one failure point that tests can arm to fail the n-th allocation.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace dqx {

namespace alloc {
// Returns false when the armed failure point says this allocation must fail.
bool Permit();
// Fail the n-th allocation from now (1 = the next one) and every later one when
// `sticky`; n = 0 disarms. Counting is per process.
void FailAfter(unsigned long n, bool sticky = false);
// Allocations seen since the counter was last cleared.
unsigned long Count();
void ClearCount();
}  // namespace alloc

// Page-aligned heap block (the platform's valloc); null on failure.
void *PageAlloc(size_t bytes);
void PageFree(void *block);

template <class T>
T *AllocSamples(size_t count) {
    return static_cast<T *>(PageAlloc(count * sizeof(T)));
}

template <class T, class... Args>
T *NewObject(Args &&...args) {
    if (!alloc::Permit()) return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

template <class T>
void DeleteObject(T *&object) {
    delete object;
    object = nullptr;
}

template <class T>
T *NewArray(size_t count) {
    if (!alloc::Permit()) return nullptr;
    return new (std::nothrow) T[count];
}

template <class T>
void DeleteArray(T *&array) {
    delete[] array;
    array = nullptr;
}

}  // namespace dqx
