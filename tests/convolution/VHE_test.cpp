/*
 * Tests a stereo surround effect that convolves each channel with a built-in response chosen by
 * level, sampling rate and channel. Expected output comes from a direct convolution with the same
 * response and its gain; the responses themselves are compared with a table and with the model
 * that generates them. Interleaved frames go through Feed, which collects what Process hands back,
 * and Lane picks out one channel. The effect works on blocks of 4096 frames, so smaller host
 * blocks return nothing until the first is full. Further tests change settings in mid-stream or
 * make a load fail.
 */
#include "convolution/VHE.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "ConvTestUtil.h"
#include "convolution/Convolver.h"
#include "convolution/DenormalGuard.h"
#include "convolution/data/VheKernels.h"
#include "platform/Alloc.h"
#include "tools/vhe_irs/VheModel.h"


using convtest::Direct;
using convtest::MaxError;
using convtest::Noise;

namespace {

std::vector<float> Lane(const std::vector<float> &frames, int c) {
    std::vector<float> out(frames.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = frames[2 * i + c];
    return out;
}

// Copies the bare samples without the gain, which has to be handed to Direct separately. samples
// must not be null, as it is for a level or rate with no response.
std::vector<float> KernelOf(const VHE::Kernel &k) { return std::vector<float>(k.samples, k.samples + k.length); }

// All frames that come back, in order, feeding blocks of `block` frames.
std::vector<float> Feed(VHE &vhe, std::vector<float> frames, unsigned block, std::vector<unsigned> *counts = nullptr) {
    // frames is a copy, so processing in place leaves the caller's data alone. Process may return
    // fewer frames than it was given, down to 0, and only those n are kept, so the output closes
    // up over silent calls. A rest shorter than block is not fed.
    std::vector<float> out;
    for (size_t at = 0; at + 2 * block <= frames.size(); at += 2 * block) {
        const unsigned n = vhe.Process(frames.data() + at, frames.data() + at, block);
        if (counts) counts->push_back(n);
        out.insert(out.end(), frames.begin() + at, frames.begin() + at + 2 * n);
    }
    return out;
}

// Pink noise (white noise through a fixed 1/f filter), peaks at full scale.
std::vector<float> PinkNoise(size_t count, uint32_t seed) {
    const std::vector<float> white = Noise(count, seed);
    std::vector<double> pink(count);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, peak = 0;
    for (size_t i = 0; i < count; ++i) {
        const double w = white[i];
        // Six one-pole filters with different time constants; their sum approximates a slope that
        // no single one has.
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        pink[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        // Set after the sum is taken, so b6 adds the previous input sample, not the current one.
        b6 = w * 0.115926;
        peak = std::fmax(peak, std::fabs(pink[i]));
    }
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(pink[i] / peak);
    return out;
}

// Level relative to 1.0: a constant 0.5 gives about -6 dB. from skips the start and must be below
// the size, or there is nothing to average.
double RmsDb(const std::vector<float> &v, size_t from) {
    double e = 0.0;
    for (size_t i = from; i < v.size(); ++i) e += static_cast<double>(v[i]) * v[i];
    return 10.0 * std::log10(e / static_cast<double>(v.size() - from));
}

}  // namespace

TEST(VHE, BuiltInResponsesFollowTheTable) {
    // peak is the index of the largest magnitude. Level 1 stands apart: it is shorter and has its
    // peak in the middle, at 1023 of 0 to 2046.
    const struct {
        int length, peak;
        float gain44100, gain48000;
    } table[5] = {{4096, 128, 2.94595f, 2.94595f},
                  {2047, 1023, 0.944061f, 0.944061f},
                  {4096, 0, 1.544582f, 1.531516f},
                  {4096, 0, 1.584257f, 1.567789f},
                  {4096, 0, 1.466681f, 1.487227f}};
    // Walks the one large array in step with the loops, so their nesting (level, rate, channel)
    // has to match the storage order. Level 0 takes four arrays of 4096, hence level 1 starts at
    // sample 16384.
    const float *expected = vhe_data::kImpulseResponses;
    for (int level = 0; level < 5; ++level) {
        for (unsigned rate : {44100u, 48000u}) {
            for (int ch = 0; ch < 2; ++ch) {
                SCOPED_TRACE(testing::Message() << "level " << level << ", " << rate << " Hz, channel " << ch);
                const VHE::Kernel k = VHE::BuiltInKernel(level, rate, ch);
                ASSERT_EQ(k.samples, expected);  // back to back in the documented order
                expected += table[level].length;
                EXPECT_EQ(k.length, table[level].length);
                EXPECT_EQ(k.gain, rate == 44100 ? table[level].gain44100 : table[level].gain48000);
                int peak = 0;
                for (int i = 1; i < k.length; ++i)
                    if (std::fabs(k.samples[i]) > std::fabs(k.samples[peak])) peak = i;
                EXPECT_EQ(peak, table[level].peak);
                // The committed arrays are what the generator's model makes.
                const std::vector<float> model = vhe_model::Array(level, static_cast<int>(rate), ch);
                ASSERT_EQ(model.size(), static_cast<size_t>(k.length));
                EXPECT_LT(MaxError(model, KernelOf(k)), 1e-6);
            }
        }
        // Level 0 has the same samples for both rates although they are stored twice; the other
        // levels differ by rate. Left and right differ at each level.
        if (level == 0) {
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ(KernelOf(VHE::BuiltInKernel(0, 44100, ch)), KernelOf(VHE::BuiltInKernel(0, 48000, ch)));
        } else {
            EXPECT_NE(KernelOf(VHE::BuiltInKernel(level, 44100, 0)), KernelOf(VHE::BuiltInKernel(level, 48000, 0)));
        }
        EXPECT_NE(KernelOf(VHE::BuiltInKernel(level, 44100, 0)), KernelOf(VHE::BuiltInKernel(level, 44100, 1)));
    }
    // Ending exactly at the total count shows that the table accounts for the whole array.
    EXPECT_EQ(expected, vhe_data::kImpulseResponses + vhe_data::kSampleCount);
    EXPECT_EQ(VHE::BuiltInKernel(5, 44100, 0).samples, nullptr);
    EXPECT_EQ(VHE::BuiltInKernel(-1, 44100, 0).samples, nullptr);
    EXPECT_EQ(VHE::BuiltInKernel(2, 22050, 0).samples, nullptr);
}

TEST(VHE, ConstructionLoadsLevelZero) {
    VHE vhe;
    EXPECT_FALSE(vhe.GetEnabled());
    EXPECT_EQ(vhe.effectLevel, 0);
    EXPECT_EQ(vhe.samplingRate, 44100u);
    EXPECT_EQ(vhe.channels, 2u);
    EXPECT_EQ(vhe.blockSize, 4096u);
    EXPECT_TRUE(vhe.leftEngine.InstanceUsable());
    EXPECT_EQ(vhe.leftEngine.GetSegmentCount(), 1);
    // Disabled: untouched.
    std::vector<float> buf = Noise(2 * 4096, 1), before = buf;
    EXPECT_EQ(vhe.Process(buf.data(), buf.data(), 4096), 4096u);
    EXPECT_EQ(buf, before);
    EXPECT_TRUE(vhe.SetEnable(true));
    EXPECT_FALSE(vhe.SetEnable(true));
}

// Every level at both rates: each channel with its own array and the table's gain.
TEST(VHE, EveryLevelConvolvesEachChannelWithItsResponse) {
    // Two blocks, so that the tail of the first block's response has to be added into the second.
    const std::vector<float> frames = Noise(2 * 4096 * 2, 2);
    for (int level = 0; level < 5; ++level) {
        for (unsigned rate : {44100u, 48000u}) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", " << rate << " Hz");
            VHE vhe;
            vhe.SetSamplingRate(rate);
            vhe.SetEffectLevel(level);
            vhe.SetEnable(true);
            EXPECT_EQ(vhe.leftEngine.GetSegmentCount(), 1);
            EXPECT_EQ(vhe.leftEngine.GetFFTSize(), 8192);
            const std::vector<float> out = Feed(vhe, frames, 4096);
            for (int ch = 0; ch < 2; ++ch) {
                const VHE::Kernel k = VHE::BuiltInKernel(level, rate, ch);
                EXPECT_LT(MaxError(Lane(out, ch), Direct(Lane(frames, ch), KernelOf(k), k.gain)), 5e-5) << ch;
            }
        }
    }
}

TEST(VHE, ChannelsAreIndependent) {
    const std::vector<float> both = Noise(2 * 4096 * 2, 3);
    std::vector<float> leftOnly = both, rightOnly = both;
    for (size_t i = 0; i < both.size(); i += 2) leftOnly[i + 1] = 0.0f, rightOnly[i] = 0.0f;
    VHE a, b, c;
    for (VHE *v : {&a, &b, &c}) v->SetEnable(true), v->SetEffectLevel(4);
    const std::vector<float> outBoth = Feed(a, both, 4096), outLeft = Feed(b, leftOnly, 4096), outRight = Feed(c, rightOnly, 4096);
    // Equality is exact: the left channel sees the same samples in a and b, so the slightest leak
    // from the right one would show. The silenced channels must stay at exactly 0.
    EXPECT_EQ(Lane(outBoth, 0), Lane(outLeft, 0));
    EXPECT_EQ(Lane(outBoth, 1), Lane(outRight, 1));
    for (float v : Lane(outLeft, 1)) ASSERT_EQ(v, 0.0f);
    for (float v : Lane(outRight, 0)) ASSERT_EQ(v, 0.0f);
}

TEST(VHE, LevelChangesReloadAndOutOfRangeIsIgnored) {
    VHE vhe;
    vhe.SetEnable(true);
    std::vector<float> buf = Noise(2 * 1024, 4);
    // 1024 frames are too few for a block of 4096, so they wait in the FIFO. Their count then
    // serves as a witness: a reset would bring it to 0.
    EXPECT_EQ(vhe.Process(buf.data(), buf.data(), 1024), 0u);
    ASSERT_EQ(vhe.inputFifo->GetBufferOffset(), 1024u);
    // Ignored: out of range, or the level in force. Nothing is reset.
    for (int level : {5, -1, 0, 1000}) {
        vhe.SetEffectLevel(level);
        EXPECT_EQ(vhe.effectLevel, 0) << level;
        EXPECT_EQ(vhe.inputFifo->GetBufferOffset(), 1024u) << level;
    }
    vhe.SetSamplingRate(48000);
    vhe.SetEffectLevel(1);
    EXPECT_EQ(vhe.effectLevel, 1);
    EXPECT_EQ(vhe.inputFifo->GetBufferOffset(), 0u);
    EXPECT_EQ(vhe.leftEngine.GetSegmentCount(), 1);
    // One segment of 2047 samples times 0.944061.
    std::vector<float> impulse(2 * 4096, 0.0f);
    // The FIFO is empty again, so this block alone is convolved and the output is the response
    // itself, times the gain, then zeros from 2047 on.
    impulse[0] = 1.0f;
    ASSERT_EQ(vhe.Process(impulse.data(), impulse.data(), 4096), 4096u);
    const VHE::Kernel k = VHE::BuiltInKernel(1, 48000, 0);
    for (int i = 0; i < 4096; ++i) {
        const float want = i < 2047 ? 0.944061f * k.samples[i] : 0.0f;
        ASSERT_NEAR(impulse[2 * i], want, 2e-6f) << i;
    }
}

TEST(VHE, UnsupportedRatesAndMonoPassThrough) {
    // Responses exist for 44100 and 48000, and the effect needs two channels. In these cases
    // Process must return the full count with the samples untouched, although the effect is
    // enabled.
    const struct {
        unsigned rate, channels;
    } cases[] = {{22050, 2}, {96000, 2}, {44100, 1}, {48000, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        VHE vhe;
        vhe.SetEnable(true);
        vhe.SetSamplingRate(c.rate);
        vhe.SetChannels(c.channels);
        std::vector<float> buf = Noise(c.channels * 4096, 5), before = buf;
        EXPECT_EQ(vhe.Process(buf.data(), buf.data(), 4096), 4096u);
        EXPECT_EQ(buf, before);
    }
    // Back to a supported rate: the set loads again.
    VHE vhe;
    vhe.SetSamplingRate(22050);
    EXPECT_FALSE(vhe.leftEngine.InstanceUsable());
    vhe.SetSamplingRate(48000);
    EXPECT_TRUE(vhe.leftEngine.InstanceUsable());
}

TEST(VHE, HostBlockDelays) {
    const std::vector<float> frames = Noise(2 * 4096 * 3, 6);
    const VHE::Kernel kl = VHE::BuiltInKernel(2, 44100, 0);
    for (unsigned block : {1024u, 4096u}) {
        SCOPED_TRACE(block);
        VHE vhe;
        vhe.SetEffectLevel(2);
        vhe.SetEnable(true);
        std::vector<unsigned> counts;
        const std::vector<float> out = Feed(vhe, frames, block, &counts);
        // For 1024 this is 4096 / 1024 - 1 = 3: the fourth call completes the first block, and
        // from then on each call returns as many frames as it was given. For 4096 it is 0.
        const unsigned silent = 4096 / block - 1;
        for (unsigned i = 0; i < counts.size(); ++i) ASSERT_EQ(counts[i], i < silent ? 0u : block) << i;
        // What comes back starts with the first input frame convolved.
        EXPECT_LT(MaxError(Lane(out, 0), Direct(Lane(frames, 0), KernelOf(kl), kl.gain)), 5e-5);
    }
}

// Convolver and surround both on, host blocks of 1024 frames: the two start-up
// phases add up to six silent calls.
TEST(VHE, StartUpSilenceWithConvolverBefore) {
    Convolver conv;
    std::vector<float> identity(16, 0.0f);
    identity[0] = 1.0f;
    conv.SetKernel(identity.data(), 16);
    conv.SetEnable(true);
    VHE vhe;
    vhe.SetEnable(true);
    const std::vector<float> frames = Noise(2 * 1024 * 10, 7);
    std::vector<unsigned> counts;
    std::vector<float> out;
    for (size_t at = 0; at < frames.size(); at += 2 * 1024) {
        std::vector<float> buf(frames.begin() + at, frames.begin() + at + 2 * 1024);
        unsigned n = conv.Process(buf.data(), buf.data(), 1024);
        // The surround is given only what the convolver returned. That is 0 for three calls, so
        // its own block starts filling with the fourth call and is full with the seventh: 3 + 3 =
        // 6 silent calls.
        n = vhe.Process(buf.data(), buf.data(), n);
        counts.push_back(n);
        out.insert(out.end(), buf.begin(), buf.begin() + 2 * n);
    }
    EXPECT_EQ(counts, (std::vector<unsigned>{0, 0, 0, 0, 0, 0, 1024, 1024, 1024, 1024}));
    const VHE::Kernel k = VHE::BuiltInKernel(0, 44100, 1);
    EXPECT_LT(MaxError(Lane(out, 1), Direct(Lane(frames, 1), KernelOf(k), k.gain)), 5e-5);
}

// Full-scale pink noise keeps roughly its level through every level.
TEST(VHE, PinkNoiseKeepsItsLoudness) {
    for (unsigned rate : {44100u, 48000u}) {
        const size_t frames = 4096 * 48;
        const std::vector<float> l = PinkNoise(frames, 8), r = PinkNoise(frames, 9);
        std::vector<float> in(2 * frames);
        for (size_t i = 0; i < frames; ++i) in[2 * i] = l[i], in[2 * i + 1] = r[i];
        for (int level = 0; level < 5; ++level) {
            VHE vhe;
            vhe.SetSamplingRate(rate);
            vhe.SetEffectLevel(level);
            vhe.SetEnable(true);
            const std::vector<float> out = Feed(vhe, in, 4096);
            double peak = 0.0;
            for (float v : out) peak = std::fmax(peak, std::fabs(v));
            for (int ch = 0; ch < 2; ++ch) {
                // Skips the first 4096 frames on both sides. Until a response of 4096 samples has
                // a full history behind it, the output is still building up.
                const double inDb = RmsDb(ch ? r : l, 4096), outDb = RmsDb(Lane(out, ch), 4096);
                EXPECT_NEAR(outDb, inDb, 1.5) << "level " << level << ", " << rate << " Hz, channel " << ch;
                if (ch == 0)
                    printf("pink noise, level %d, %u Hz: in %.2f dBFS rms, out %.2f / %.2f dBFS rms, out peak %.2f dBFS\n",
                           level, rate, inDb, outDb, RmsDb(Lane(out, 1), 4096), 20.0 * std::log10(peak));
            }
        }
    }
}

TEST(VHE, ResetSurvivesAllocationFailure) {
    VHE vhe;
    vhe.SetEnable(true);
    for (unsigned long n = 1; n < 60; ++n) {
        // Pass n fails the n-th allocation of this Reset; beyond the last one, Reset simply
        // succeeds. vhe lives through all passes, so each starts from the working state restored
        // by the second Reset below.
        dqx::alloc::FailAfter(n);
        vhe.Reset();
        dqx::alloc::FailAfter(0);
        const bool usable = vhe.leftEngine.InstanceUsable() && vhe.rightEngine.InstanceUsable();
        if (!usable) {
            // Without both engines the effect must behave as if switched off: full count, same
            // samples, no channel processed alone.
            std::vector<float> buf = Noise(2 * 4096, 10), before = buf;
            EXPECT_EQ(vhe.Process(buf.data(), buf.data(), 4096), 4096u) << n;
            EXPECT_EQ(buf, before) << n;
        }
        vhe.Reset();
        EXPECT_TRUE(vhe.leftEngine.InstanceUsable() && vhe.rightEngine.InstanceUsable()) << n;
    }
}

TEST(VHE, ChannelChangeRecreatesFifos) {
    VHE vhe;
    vhe.SetEnable(true);
    std::vector<float> buf = Noise(2 * 1024, 11);
    vhe.Process(buf.data(), buf.data(), 1024);
    // The 1024 waiting frames are stereo and have no meaning in a mono FIFO; going back to two
    // channels must start empty rather than bring them back.
    vhe.SetChannels(1);
    EXPECT_EQ(vhe.inputFifo->channelCount, 1u);
    vhe.SetChannels(2);
    EXPECT_EQ(vhe.inputFifo->channelCount, 2u);
    EXPECT_EQ(vhe.inputFifo->GetBufferOffset(), 0u);
    EXPECT_TRUE(vhe.leftEngine.InstanceUsable());
}

// A decaying input runs into subnormal numbers; they are flushed while the
// module runs and the caller's mode is back afterwards.
TEST(VHE, DecayingInputIsFlushedAndModeRestored) {
    if (!DenormalGuard::kFlushes) GTEST_SKIP() << "no flush-to-zero mode on this target";
    VHE vhe;
    vhe.SetEffectLevel(4);
    vhe.SetEnable(true);
    std::vector<float> buf(2 * 4096 * 4);
    float v = 1.0f;
    for (size_t i = 0; i < buf.size(); i += 2) {
        buf[i] = buf[i + 1] = v;
        // At 0.97 per frame the value falls below the smallest normal float, about 1.18e-38, near
        // frame 2870, well inside the first of the four blocks.
        v *= 0.97f;
    }
    const uint64_t before = DenormalGuard::CurrentMode();
    Feed(vhe, buf, 4096);
    EXPECT_EQ(DenormalGuard::CurrentMode(), before);
    // 1e-39 is subnormal. The block fed before was subnormal throughout, so once flushed it leaves
    // no history, and the output is exactly 0 rather than merely tiny.
    std::vector<float> tiny(2 * 4096, 1e-39f);
    ASSERT_EQ(vhe.Process(tiny.data(), tiny.data(), 4096), 4096u);
    for (float x : tiny) ASSERT_EQ(x, 0.0f);
}
