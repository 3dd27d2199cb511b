// run() allocates nothing, takes no lock and writes nothing: every allocation,
// mutex lock and write of the process is counted while the plugin's run() is
// on the stack, over a long render with controls changing on every call (the mode, headphone
// surround, the convolver and its kernel included), in host blocks of 1 to
// 8192 frames. The worker's requests run between calls, as a host's worker
// thread would.
#include <dlfcn.h>
#include <pthread.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestHost.h"
#include "plugins/lv2/Ports.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUONIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUONIX_SANITIZED 1
#endif
#endif

namespace {

thread_local bool tInRun = false;
thread_local long tAllocations = 0;
thread_local long tLocks = 0;

void Around(bool entering) { tInRun = entering; }

void Count() {
    if (tInRun) ++tAllocations;
}

}  // namespace

#if defined(QUONIX_SANITIZED)
// The sanitizer owns malloc; it reports to hooks instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
namespace {
void OnMalloc(const volatile void *, size_t) { Count(); }
void OnFree(const volatile void *) {}
const int kHooks = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace
#else
// Visible whatever the build's default, so that the dlopened library's calls
// reach these rather than the C library's.
#define DQX_VISIBLE __attribute__((visibility("default")))
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void *__libc_valloc(size_t);
void __libc_free(void *);

DQX_VISIBLE void *malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
DQX_VISIBLE void *calloc(size_t n, size_t m) {
    Count();
    return __libc_calloc(n, m);
}
DQX_VISIBLE void *realloc(void *p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}
DQX_VISIBLE void free(void *p) {
    if (p != nullptr) Count();
    __libc_free(p);
}
DQX_VISIBLE void *memalign(size_t a, size_t n) {
    Count();
    return __libc_memalign(a, n);
}
DQX_VISIBLE void *aligned_alloc(size_t a, size_t n) {
    Count();
    return __libc_memalign(a, n);
}
DQX_VISIBLE void *valloc(size_t n) {
    Count();
    return __libc_valloc(n);
}
DQX_VISIBLE int posix_memalign(void **out, size_t a, size_t n) {
    Count();
    *out = __libc_memalign(a, n);
    return *out != nullptr ? 0 : ENOMEM;
}
}
#endif

namespace {
using LockFn = int (*)(pthread_mutex_t *);
// Looked up before any counting starts.
const LockFn kRealLock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t *m) {
    if (tInRun) ++tLocks;
    return kRealLock(m);
}

// Writes (the library logs through stdio) count as system calls.
namespace {
thread_local long tWrites = 0;
using WriteFn = ssize_t (*)(int, const void *, size_t);
using FwriteFn = size_t (*)(const void *, size_t, size_t, FILE *);
const WriteFn kRealWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
const FwriteFn kRealFwrite = reinterpret_cast<FwriteFn>(dlsym(RTLD_NEXT, "fwrite"));
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *data, size_t size) {
    if (tInRun) ++tWrites;
    return kRealWrite(fd, data, size);
}
extern "C" __attribute__((visibility("default"))) size_t fwrite(const void *data, size_t size, size_t count, FILE *file) {
    if (tInRun) ++tWrites;
    return kRealFwrite(data, size, count, file);
}

namespace {

struct Counts {
    long allocations, locks, writes, calls, kernelsLoaded;
};

// A minute of audio with every control changing on every call.
Counts RenderChanging() {
    char pattern[] = "/tmp/quonix-rt-XXXXXX";
    const char *made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    const std::filesystem::path folder = made != nullptr ? made : "/tmp";
    const std::string kernel = (folder / "kernel.wav").string();
    std::vector<float> k(2 * 3000);
    for (size_t i = 0; i < k.size(); ++i) k[i] = (i % 7 == 0 ? 0.3f : -0.1f) / (1.0f + i / 500.0f);
    EXPECT_TRUE(lv2test::WriteFloats(kernel, k, 2, 44100));

    lv2test::Host host(QUONIX_LV2_DIR, lv2fx::kStereoUri);
    EXPECT_TRUE(host.ok());
    tAllocations = tLocks = tWrites = 0;
    lv2test::Host::aroundRun = Around;
    std::vector<float> input(2 * lv2test::Host::kMaxBlock);
    std::vector<float> output;
    uint32_t x = 1;
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    long frames = 0;
    long calls = 0;
    host.Set("mode", 1);
    while (frames < 60L * 44100) {
        next();
        const uint32_t n = (x % 3 == 0) ? (x >> 7) % 16 + 1 : (x >> 9) % lv2test::Host::kMaxBlock + 1;
        for (uint32_t i = 0; i < 2 * n; ++i) input[i] = static_cast<float>(static_cast<int32_t>(x * (i + 1))) / 2.2e9f;
        // Any control, anywhere in its range; the mode is switched now and then.
        for (int c = 0; c < 6; ++c) {
            const lv2fx::Port &p = lv2fx::kPorts[next() % lv2fx::kControlPorts];
            if (p.row->target == params::Target::Mode) continue;
            float v = p.range.min + (p.range.max - p.range.min) * static_cast<float>(next() >> 8) / 16777216.0f;
            if (p.range.kind != lv2fx::Kind::Float) v = std::round(v);
            host.Set(lv2fx::PortSymbol(p), v);
        }
        if (calls % 40 == 0) host.Set("mode", 1 + (calls / 40) % 2);
        if (calls % 53 == 0) host.SetKernel(calls % 106 == 0 ? kernel : "/nonexistent.wav");
        output.clear();
        host.Run(input.data(), n, &output);
        frames += n;
        ++calls;
    }
    lv2test::Host::aroundRun = nullptr;
    long loaded = 0;
    for (const std::string &line : host.log()) loaded += line.find(" in use") != std::string::npos;
    if (made != nullptr) std::filesystem::remove_all(folder);
    return {tAllocations, tLocks, tWrites, calls, loaded};
}

TEST(Lv2Realtime, RunAllocatesNothingLocksNothingWritesNothing) {
    // The counters see what they should: one allocation and one write inside the window.
    Around(true);
    void *probe = malloc(16);
    fwrite("", 1, 0, stdout);
    Around(false);
    free(probe);
    ASSERT_EQ(tAllocations, 1);
    ASSERT_EQ(tWrites, 1);

    const Counts c = RenderChanging();
    EXPECT_EQ(c.allocations, 0) << "allocations in run() over " << c.calls << " calls";
    EXPECT_EQ(c.locks, 0) << "mutex locks in run() over " << c.calls << " calls";
    EXPECT_EQ(c.writes, 0) << "writes in run() over " << c.calls << " calls";
    // The changes did reach the plugin: the worker built instances and loaded kernels.
    EXPECT_GT(c.kernelsLoaded, 3);
}

}  // namespace
