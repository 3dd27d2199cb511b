// Two instances processing at once from two threads, each with its own
// configuration, settings and kernels, kernels loaded in one while the other
// processes. The instances may share constant data and nothing else: each must
// produce, bit for bit, what it produces running alone. scripts/tsan.sh runs
// this program under ThreadSanitizer, which reports any unguarded sharing.
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "convolution/Crc32.h"
#include "support/EffectLibrary.h"

namespace {

using fxtest::Instance;

std::vector<float> Kernel(size_t frames, int channels, float decay, int seed) {
    std::vector<float> k(frames * static_cast<size_t>(channels));
    uint32_t x = static_cast<uint32_t>(seed);
    for (size_t i = 0; i < k.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        k[i] = (i < static_cast<size_t>(channels) ? 0.6f : 0.0f) +
               0.3f * std::exp(-decay * static_cast<float>(i)) * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
    return k;
}

void Stream(Instance &fx, uint32_t transfer, int channels, const std::vector<float> &k, uint32_t kernelId) {
    fx.SetParam(0x10004, {static_cast<int32_t>(transfer), channels, 0});
    for (size_t at = 0; at < k.size(); at += 2046) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(2046, k.size() - at));
        fx.SetRecord(fxtest::ChunkRecord(0x10005, transfer, k.data() + at, n));
    }
    const uint32_t crc = crc32::OfFloats(k.data(), k.size());
    fx.SetParam(0x10006, {static_cast<int32_t>(transfer), static_cast<int32_t>(crc), static_cast<int32_t>(kernelId)});
}

std::string KernelFile(const std::string &name, int channels, size_t frames, int seed) {
    static const std::string dir = [] {
        char d[] = "/tmp/dqx-threads-XXXXXX";
        return std::string(mkdtemp(d) != nullptr ? d : "/tmp");
    }();
    const std::string path = dir + "/" + name;
    const std::vector<float> k = Kernel(frames, channels, 0.0007f, seed);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f != nullptr) {
        sf_writef_float(f, k.data(), static_cast<sf_count_t>(frames));
        sf_close(f);
    }
    return path;
}

struct Script {
    uint32_t rate;
    int channels;
    int mode;
    size_t block;
    int seed;
    std::vector<std::vector<int32_t>> settings;  // {id, value...}
    std::string file;                           // a kernel file loaded part-way, if any
};

// One instance through its whole life: create, configure, set, load kernels
// between blocks, process, change settings, release. Returns every output sample.
std::vector<int16_t> RunScript(const Script &s, std::atomic<int> *started = nullptr) {
    Instance fx;
    EXPECT_EQ(fx.Configure(s.rate, s.channels), 0);
    EXPECT_EQ(fx.Simple(EFFECT_CMD_ENABLE), 0);
    EXPECT_EQ(fx.SetParam(0x10001, {s.mode}), 0);
    for (const std::vector<int32_t> &p : s.settings) fx.SetParam(p[0], {p.begin() + 1, p.end()});
    Stream(fx, 1, 2, Kernel(7000, 2, 0.001f, s.seed), 100 + s.seed);
    if (started != nullptr) {
        // Both instances exist and are set up before either processes.
        started->fetch_add(1);
        while (started->load() < 2) std::this_thread::yield();
    }

    std::vector<int16_t> out;
    uint32_t x = static_cast<uint32_t>(s.seed);
    auto blocks = [&](int count) {
        for (int b = 0; b < count; ++b) {
            std::vector<int16_t> buf(s.block * static_cast<size_t>(s.channels));
            for (int16_t &v : buf) {
                x = x * 1103515245u + 12345u;
                v = static_cast<int16_t>(static_cast<int32_t>(x >> 16) - 32768) / 3;
            }
            EXPECT_EQ(fx.ProcessInPlace(buf.data(), s.block), 0);
            out.insert(out.end(), buf.begin(), buf.end());
        }
    };
    blocks(24);
    // Kernel loads between blocks, while the other instance keeps processing.
    Stream(fx, 2, 1, Kernel(12000, 1, 0.0004f, s.seed + 1), 200 + s.seed);
    EXPECT_EQ(fx.GetParam(0x800A, nullptr), 0);
    blocks(16);
    if (!s.file.empty()) {
        EXPECT_EQ(fx.SetRecord(fxtest::NameRecord(s.mode == 1 ? 0x10003 : 0x1002F, s.file)), 0);
        blocks(16);
    }
    fx.SetParam(0x10009, {(s.seed % 4) + 1});  // another surround level: its kernels reload
    fx.SetParam(0x1002B, {60});
    blocks(16);
    fx.SetParam(0x9003, {});  // reset
    blocks(8);
    return out;
}

const Script kHeadphone = {44100, 2, 1, 512, 3,
                           {{0x10002, 1}, {0x10008, 1}, {0x1000A, 1}, {0x1000B, 4, 450}, {0x1000C, 1}, {0x1000D, 80},
                            {0x10010, 1}, {0x10011, 600}, {0x10012, 1}, {0x10018, 1}, {0x1001C, 1}, {0x10022, 1},
                            {0x10026, 1}, {0x10027, 2}, {0x10029, 1}, {0x1002C, 20}},
                           ""};
const Script kSpeaker = {48000, 1, 2, 1024, 8,
                         {{0x1002E, 1}, {0x10034, 1}, {0x10035, 1, -600}, {0x10036, 1}, {0x10037, 70}, {0x1003C, 1},
                          {0x1003D, 1}, {0x10042, 90}},
                         KernelFile("speaker.wav", 1, 20000, 5)};

TEST(TwoInstances, EachProcessesAsItWouldAlone) {
    const std::vector<int16_t> headphoneAlone = RunScript(kHeadphone);
    const std::vector<int16_t> speakerAlone = RunScript(kSpeaker);
    ASSERT_FALSE(headphoneAlone.empty());
    ASSERT_NE(headphoneAlone, RunScript(Script{kHeadphone.rate, 2, 1, 512, 4, kHeadphone.settings, ""}))
        << "a different seed must change the output, or the comparison below proves nothing";

    for (int round = 0; round < 2; ++round) {
        std::atomic<int> started{0};
        std::vector<int16_t> headphone, speaker;
        std::thread a([&] { headphone = RunScript(kHeadphone, &started); });
        std::thread b([&] { speaker = RunScript(kSpeaker, &started); });
        a.join();
        b.join();
        EXPECT_EQ(headphone, headphoneAlone) << "round " << round;
        EXPECT_EQ(speaker, speakerAlone) << "round " << round;
    }
}

// Two instances of the same configuration but different kernels: the shared
// FFT plans of their engines are in use by both at once.
TEST(TwoInstances, SameConfigurationDifferentKernels) {
    Script first = kHeadphone, second = kHeadphone;
    second.seed = 11;
    second.block = 256;
    const std::vector<int16_t> firstAlone = RunScript(first), secondAlone = RunScript(second);
    std::atomic<int> started{0};
    std::vector<int16_t> x, y;
    std::thread a([&] { x = RunScript(first, &started); });
    std::thread b([&] { y = RunScript(second, &started); });
    a.join();
    b.join();
    EXPECT_EQ(x, firstAlone);
    EXPECT_EQ(y, secondAlone);
}

// Instances created, loaded and released in one thread while another
// processes: the engines of both take and give back the shared FFT plans.
TEST(TwoInstances, CreateAndReleaseWhileTheOtherProcesses) {
    const std::vector<int16_t> alone = RunScript(kSpeaker);
    std::atomic<bool> done{false};
    std::vector<int16_t> processed;
    std::thread a([&] {
        processed = RunScript(kSpeaker);
        done = true;
    });
    std::thread b([&] {
        int created = 0;
        while (!done.load() || created < 4) {
            Instance fx;
            fx.Configure(created % 2 ? 48000 : 44100, 2);
            fx.SetParam(0x10008, {1});
            fx.SetParam(0x10009, {created % 5});
            Stream(fx, 9, 1, Kernel(3000 + 500 * created, 1, 0.002f, created), 1);
            ++created;
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(processed, alone);
}

}  // namespace
