/*
 * Hands out page-aligned blocks, each request first taking a number from a process-wide counter
 * that decides whether it must fail.
 */
#include "platform/Alloc.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace dqx {

namespace {
std::atomic<unsigned long> gCount{0};
std::atomic<unsigned long> gFailAt{0};  // absolute count that fails; 0 = never
std::atomic<bool> gSticky{false};
}  // namespace

namespace alloc {

bool Permit() {
    unsigned long n = gCount.fetch_add(1) + 1;
    unsigned long failAt = gFailAt.load(std::memory_order_relaxed);
    if (failAt == 0) return true;
    return gSticky.load(std::memory_order_relaxed) ? n < failAt : n != failAt;
}

void FailAfter(unsigned long n, bool sticky) {
    gSticky.store(sticky);
    // The target is absolute: with 5 allocations counted, n = 2 stores 7.
    gFailAt.store(n == 0 ? 0 : gCount.load() + n);
}

unsigned long Count() { return gCount.load(); }
void ClearCount() { gCount.store(0); gFailAt.store(0); }

}  // namespace alloc

void *PageAlloc(size_t bytes) {
    if (!alloc::Permit()) return nullptr;
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *block = nullptr;
    // A zero-byte request asks for one byte, because posix_memalign may give null for size 0,
    // which would read as failure.
    if (posix_memalign(&block, page, bytes == 0 ? 1 : bytes) != 0) return nullptr;
    return block;
}

void PageFree(void *block) { free(block); }

}  // namespace dqx
