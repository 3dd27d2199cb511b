// Allocation failures through the core's one failure point: the first, second,
// ... n-th allocation of creating an instance, configuring it, loading kernels
// and processing is made to fail (once, and from there on), and the instance
// must neither crash nor leak (LeakSanitizer in the sanitizer build), must
// write exactly the frames it was given, and must end in the state the failure
// calls for: no unit, a unit that passes audio through, a module that bypasses,
// the previous kernel or no kernel.
//
// The instance is created in-process (the test links the core), so that the
// failure point the test arms is the one the instance uses.
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convolution/Crc32.h"
#include "host/Descriptor.h"
#include "platform/Alloc.h"
#include "platform/Log.h"
#include "support/EffectLibrary.h"
#include "unit/ProcessUnit_FX.h"

extern "C" int32_t EffectCreate(const effect_uuid_t *uuid, int32_t sessionId, int32_t ioId, effect_handle_t *pHandle);
extern "C" int32_t EffectRelease(effect_handle_t handle);

namespace {

namespace alloc = dqx::alloc;

// Disarms the failure point however the test leaves its scope.
struct Disarm {
    ~Disarm() { alloc::FailAfter(0); }
};

// The log is not what these tests look at; thousands of instances would flood it.
struct QuietLog {
    QuietLog() { dqx::log::SetSink([](void *, int, const char *, const char *) {}, nullptr); }
    ~QuietLog() { dqx::log::SetSink(nullptr, nullptr); }
};

class Fx {
public:
    Fx() { createResult = EffectCreate(&dqx::kEffectImplUuid, 0, 0, &handle); }
    ~Fx() {
        if (handle != nullptr) EffectRelease(handle);
    }
    Fx(const Fx &) = delete;
    Fx &operator=(const Fx &) = delete;

    ProcessUnit_FX *unit() const {
        // The record behind the handle: interface table, then the instance.
        return static_cast<ProcessUnit_FX *>(reinterpret_cast<Effect *const *>(handle)[1]);
    }
    int32_t Command(uint32_t code, uint32_t size, void *data) {
        int32_t status = 12345;
        uint32_t replySize = sizeof status;
        (*handle)->command(handle, code, size, data, &replySize, &status);
        return status;
    }
    int32_t Configure(uint32_t rate, int channels) {
        effect_config_t c = fxtest::MakeConfig(rate, channels == 1 ? AUDIO_CHANNEL_OUT_MONO : AUDIO_CHANNEL_OUT_STEREO);
        return Command(EFFECT_CMD_SET_CONFIG, sizeof c, &c);
    }
    int32_t Set(int32_t id, const std::vector<int32_t> &words) {
        std::vector<uint8_t> r = fxtest::ParamRecord(id, words);
        return Command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(r.size()), r.data());
    }
    int32_t SetRecord(std::vector<uint8_t> r) {
        return Command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(r.size()), r.data());
    }
    int32_t Get(int32_t id) {
        std::vector<uint8_t> cmd = fxtest::ParamRecord(id, nullptr, 0);
        int32_t reply[8] = {12345, 0, 0, 0, 0, 0, 0, 0};
        uint32_t size = sizeof reply;
        (*handle)->command(handle, EFFECT_CMD_GET_PARAM, static_cast<uint32_t>(cmd.size()), cmd.data(), &size, reply);
        return reply[0] == 0 ? reply[4] : -1;
    }
    // Processes in place, fenced by guard samples; returns the result code.
    int32_t Process(std::vector<int16_t> &samples, size_t frames, int channels) {
        constexpr size_t kGuard = 32;
        constexpr int16_t kMark = 0x5A3C;
        std::vector<int16_t> fenced(samples.size() + 2 * kGuard, kMark);
        std::copy(samples.begin(), samples.end(), fenced.begin() + kGuard);
        audio_buffer_t b{frames, {fenced.data() + kGuard}};
        EXPECT_EQ(samples.size(), frames * static_cast<size_t>(channels));
        int32_t rc = (*handle)->process(handle, &b, &b);
        for (size_t i = 0; i < kGuard; ++i) {
            EXPECT_EQ(fenced[i], kMark) << "written before the buffer";
            EXPECT_EQ(fenced[kGuard + samples.size() + i], kMark) << "written after the buffer";
        }
        std::copy(fenced.begin() + kGuard, fenced.end() - kGuard, samples.begin());
        return rc;
    }

    effect_handle_t handle = nullptr;
    int32_t createResult = 0;
};

std::vector<int16_t> Signal(size_t frames, int channels, int seed) {
    std::vector<int16_t> s(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(9000.0 * std::sin(0.0123 * static_cast<double>(i + seed)) +
                                    4000.0 * std::sin(0.31 * static_cast<double>(i)));
    return s;
}

// Every switch of one chain on, the convolver included.
void EnableChain(Fx &fx, int mode) {
    fx.Command(EFFECT_CMD_ENABLE, 0, nullptr);
    fx.Set(0x10001, {mode});
    const std::vector<int32_t> headphone = {0x10002, 0x10008, 0x1000A, 0x1000C, 0x10010, 0x10012,
                                            0x10018, 0x1001C, 0x1001D, 0x10022, 0x10026, 0x10029};
    const std::vector<int32_t> speaker = {0x1002E, 0x10034, 0x10036, 0x1003C, 0x1003D};
    for (int32_t id : mode == 1 ? headphone : speaker) fx.Set(id, {1});
    fx.Set(0x1000B, {2, 600});  // an equalizer band that does something
}

// Audio through the chain in blocks; every call must succeed with exactly its frames.
std::vector<int16_t> RunBlocks(Fx &fx, int channels, size_t frames, int blocks) {
    std::vector<int16_t> all;
    for (int b = 0; b < blocks; ++b) {
        std::vector<int16_t> s = Signal(frames, channels, b * 977);
        EXPECT_EQ(fx.Process(s, frames, channels), 0);
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

std::vector<int16_t> Unprocessed(int channels, size_t frames, int blocks) {
    std::vector<int16_t> all;
    for (int b = 0; b < blocks; ++b) {
        std::vector<int16_t> s = Signal(frames, channels, b * 977);
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

// Allocations `step` makes when nothing fails.
template <class F>
unsigned long CountAllocations(F &&step) {
    const unsigned long before = alloc::Count();
    step();
    return alloc::Count() - before;
}

int NullObjects(const ProcessUnit_FX &u) {
    const void *objects[] = {u.frameBuffer, u.floatBuffer, u.convolverModule, u.vheModule, u.equalizerModule,
                             u.colorfulModule, u.reverbModule, u.gainModule, u.dynamicModule, u.bassModule,
                             u.clarityModule, u.diffSurroundModule, u.cureModule, u.correctionModule,
                             u.limiterLeft, u.limiterRight};
    int n = 0;
    for (const void *p : objects) n += p == nullptr;
    return n;
}

// After a failure the instance either passes audio through untouched (it
// knows it is incomplete) or processes every buffer with exactly its frames.
void ExpectUsable(Fx &fx, int channels, const std::string &label) {
    SCOPED_TRACE(label);
    const int32_t ready = fx.Get(0x8004);
    EXPECT_EQ(ready, NullObjects(*fx.unit()) == 0 && fx.unit()->modulesReady ? 1 : 0);
    for (int mode = 1; mode <= 2; ++mode) {
        EnableChain(fx, mode);
        std::vector<int16_t> out = RunBlocks(fx, channels, 1024, 5);
        if (ready == 0) {
            EXPECT_EQ(out, Unprocessed(channels, 1024, 5)) << "an incomplete unit must pass audio through";
        }
    }
}

TEST(AllocationFailure, CreatingAnInstance) {
    QuietLog quiet;
    Disarm disarm;
    const unsigned long total = CountAllocations([] { Fx fx; });
    ASSERT_GT(total, 20u);
    for (bool sticky : {false, true}) {
        for (unsigned long k = 1; k <= total; ++k) {
            const std::string label = "allocation " + std::to_string(k) + " of " + std::to_string(total) +
                                      (sticky ? " and every later one" : "") + " fails";
            SCOPED_TRACE(label);
            alloc::FailAfter(k, sticky);
            Fx fx;
            alloc::FailAfter(0);
            if (k <= 2) {
                // The handle, then the unit itself: no instance at all.
                EXPECT_EQ(fx.createResult, -22);
                EXPECT_EQ(fx.handle, nullptr);
                continue;
            }
            ASSERT_EQ(fx.createResult, 0);
            ASSERT_NE(fx.handle, nullptr);
            EXPECT_EQ(fx.unit()->modulesReady, NullObjects(*fx.unit()) == 0);
            ASSERT_EQ(fx.Configure(44100, 2), 0);
            ExpectUsable(fx, 2, label);
        }
    }
}

// A configuration that changes the channel count recreates buffers in the unit
// and in the modules; one that changes the rate reloads the surround kernels.
TEST(AllocationFailure, ConfiguringAnInstance) {
    QuietLog quiet;
    Disarm disarm;
    struct Change {
        uint32_t fromRate;
        int fromChannels;
        uint32_t toRate;
        int toChannels;
    };
    const Change changes[] = {{44100, 1, 44100, 2}, {44100, 2, 48000, 1}, {48000, 2, 44100, 2}};
    for (const Change &c : changes) {
        unsigned long total = 0;
        {
            Fx fx;
            fx.Configure(c.fromRate, c.fromChannels);
            total = CountAllocations([&] { fx.Configure(c.toRate, c.toChannels); });
        }
        ASSERT_GT(total, 0u);
        for (bool sticky : {false, true}) {
            for (unsigned long k = 1; k <= total; ++k) {
                const std::string label = std::to_string(c.fromRate) + "/" + std::to_string(c.fromChannels) + " to " +
                                          std::to_string(c.toRate) + "/" + std::to_string(c.toChannels) +
                                          ", allocation " + std::to_string(k) + " of " + std::to_string(total) +
                                          (sticky ? " and every later one" : "") + " fails";
                SCOPED_TRACE(label);
                Fx fx;
                ASSERT_EQ(fx.Configure(c.fromRate, c.fromChannels), 0);
                alloc::FailAfter(k, sticky);
                EXPECT_EQ(fx.Configure(c.toRate, c.toChannels), 0);  // the configuration itself is valid
                alloc::FailAfter(0);
                EXPECT_EQ(fx.Get(0x8007), static_cast<int32_t>(c.toRate));
                EXPECT_EQ(fx.Get(0x8008), c.toChannels);
                ExpectUsable(fx, c.toChannels, label);
            }
        }
    }
}

// ---- kernels ----

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/dqx-alloc-XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {}
    }
};

std::vector<float> Kernel(size_t frames, int channels, float decay) {
    std::vector<float> k(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = (i < static_cast<size_t>(channels) ? 0.7f : 0.0f) +
               0.2f * std::exp(-decay * static_cast<float>(i)) * ((i * 2654435761u) >> 31 ? 1.0f : -1.0f);
    return k;
}

std::string WriteKernelFile(const std::string &dir, const std::string &name, const std::vector<float> &k, int channels) {
    const std::string path = dir + "/" + name;
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
        sf_writef_float(f, k.data(), static_cast<sf_count_t>(k.size() / channels));
        sf_close(f);
    }
    return path;
}

void Stream(Fx &fx, uint32_t transfer, int channels, const std::vector<float> &k, uint32_t kernelId) {
    fx.Set(0x10004, {static_cast<int32_t>(transfer), channels, 0});
    for (size_t at = 0; at < k.size(); at += 2046) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(2046, k.size() - at));
        fx.SetRecord(fxtest::ChunkRecord(0x10005, transfer, k.data() + at, n));
    }
    const uint32_t crc = crc32::OfFloats(k.data(), k.size());
    fx.Set(0x10006, {static_cast<int32_t>(transfer), static_cast<int32_t>(crc), static_cast<int32_t>(kernelId)});
}

// The convolver alone, in host blocks of its own size so that output is immediate.
std::vector<int16_t> Convolve(Fx &fx) {
    fx.Command(EFFECT_CMD_ENABLE, 0, nullptr);
    fx.Set(0x10001, {2});
    fx.Set(0x1002E, {1});
    return RunBlocks(fx, 2, 4096, 3);
}

TEST(AllocationFailure, LoadingAKernel) {
    QuietLog quiet;
    Disarm disarm;
    TempDir dir;
    const std::vector<float> oldKernel = Kernel(3000, 1, 0.002f);
    const std::vector<float> mono = Kernel(9000, 1, 0.0005f), stereo = Kernel(5000, 2, 0.001f);
    const std::string monoFile = WriteKernelFile(dir.path, "mono.wav", mono, 1);
    const std::string stereoFile = WriteKernelFile(dir.path, "stereo.wav", stereo, 2);
    constexpr uint32_t kOldId = 0xA1, kNewId = 0xB2;

    struct Source {
        const char *name;
        bool streamed;
        int channels;
    };
    const Source sources[] = {{"mono file", false, 1}, {"stereo file", false, 2},
                              {"mono stream", true, 1}, {"stereo stream", true, 2}};
    for (const Source &src : sources) {
        const std::vector<float> &k = src.channels == 1 ? mono : stereo;
        auto load = [&](Fx &fx) {
            if (src.streamed) Stream(fx, 7, src.channels, k, kNewId);
            else fx.SetRecord(fxtest::NameRecord(0x10003, src.channels == 1 ? monoFile : stereoFile));
        };
        for (bool withOld : {false, true}) {
            auto setUp = [&](Fx &fx) {
                fx.Configure(44100, 2);
                if (withOld) Stream(fx, 3, 1, oldKernel, kOldId);
            };
            // What the three possible outcomes sound like.
            std::vector<int16_t> none, old, loaded;
            {
                Fx fx;
                fx.Configure(44100, 2);
                none = Convolve(fx);
            }
            {
                Fx fx;
                fx.Configure(44100, 2);
                Stream(fx, 3, 1, oldKernel, kOldId);
                old = Convolve(fx);
            }
            unsigned long total = 0;
            {
                Fx fx;
                setUp(fx);
                total = CountAllocations([&] { load(fx); });
                ASSERT_EQ(fx.Get(0x800A), src.streamed ? static_cast<int32_t>(kNewId) : 0);
                loaded = Convolve(fx);
            }
            ASSERT_NE(loaded, none);
            ASSERT_GT(total, 2u);
            for (bool sticky : {false, true}) {
                for (unsigned long n = 1; n <= total; ++n) {
                    const std::string label = std::string(src.name) + (withOld ? " over a loaded kernel" : "") +
                                              ", allocation " + std::to_string(n) + " of " + std::to_string(total) +
                                              (sticky ? " and every later one" : "") + " fails";
                    SCOPED_TRACE(label);
                    Fx fx;
                    setUp(fx);
                    alloc::FailAfter(n, sticky);
                    load(fx);
                    alloc::FailAfter(0);
                    const int32_t id = fx.Get(0x800A);
                    const std::vector<int16_t> out = Convolve(fx);
                    if (!src.streamed) {
                        // A file load starts by dropping the kernel in use: the new one or none.
                        EXPECT_EQ(id, 0);
                        EXPECT_TRUE(out == loaded || out == none);
                    } else if (id == static_cast<int32_t>(kNewId)) {
                        EXPECT_EQ(out, loaded);
                    } else if (id == static_cast<int32_t>(kOldId)) {
                        // A chunk that could not be kept fails the CRC; the refused commit keeps the old kernel.
                        EXPECT_TRUE(withOld);
                        EXPECT_EQ(out, old);
                    } else {
                        EXPECT_EQ(id, 0);
                        EXPECT_EQ(out, none);
                    }
                }
            }
        }
    }
}

// ---- processing ----

// Buffers of more than 4096 frames make the unit's buffers and the modules'
// queues grow on the audio path.
TEST(AllocationFailure, ProcessingALargeBuffer) {
    QuietLog quiet;
    Disarm disarm;
    const std::vector<float> k = Kernel(6000, 2, 0.001f);
    constexpr size_t kFrames = 6000;
    for (int mode = 1; mode <= 2; ++mode) {
        for (bool convolver : {false, true}) {
            auto setUp = [&](Fx &fx) {
                fx.Configure(44100, 2);
                Stream(fx, 5, 2, k, 77);
                EnableChain(fx, mode);
                if (!convolver) fx.Set(mode == 1 ? 0x10002 : 0x1002E, {0});
                fx.Set(0x1002B, {70});  // master volume below unity
                RunBlocks(fx, 2, 1024, 2);
            };
            unsigned long total = 0;
            {
                Fx fx;
                setUp(fx);
                total = CountAllocations([&] { RunBlocks(fx, 2, kFrames, 1); });
            }
            ASSERT_GT(total, 0u);
            for (bool sticky : {false, true}) {
                for (unsigned long n = 1; n <= total; ++n) {
                    const std::string label = "mode " + std::to_string(mode) + (convolver ? " with" : " without") +
                                              " the convolver, allocation " + std::to_string(n) + " of " +
                                              std::to_string(total) + (sticky ? " and every later one" : "") + " fails";
                    SCOPED_TRACE(label);
                    Fx fx;
                    setUp(fx);
                    std::vector<int16_t> s = Signal(kFrames, 2, 5);
                    alloc::FailAfter(n, sticky);
                    EXPECT_EQ(fx.Process(s, kFrames, 2), 0);
                    alloc::FailAfter(0);
                    // The unit's own buffer grows first: when it cannot, the frames pass untouched.
                    if (n == 1) {
                        EXPECT_EQ(s, Signal(kFrames, 2, 5));
                    }
                    RunBlocks(fx, 2, kFrames, 2);
                    RunBlocks(fx, 2, 1024, 2);
                }
            }
        }
    }
}

}  // namespace
