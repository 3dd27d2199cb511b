/*
 * Convolves interleaved stereo with one of five built-in pairs of impulse responses, one response
 * for each ear. Level and sampling rate select the pair; changing either goes through Reset, which
 * reloads both engines. Process passes audio through the two FIFOs in blocks of kSegmentSize
 * frames, and each engine filters its own channel of the block in place.
 */
#include "convolution/VHE.h"

#include "convolution/BlockLoop.h"
#include "convolution/data/VheKernels.h"
#include "platform/Alloc.h"

namespace {

constexpr uint32_t kRateLow = tuning::convolution::kSurroundRateLow;
constexpr uint32_t kRateHigh = tuning::convolution::kSurroundRateHigh;

struct LevelEntry {
    int length;
    float gainLow;   // at kRateLow
    float gainHigh;  // at kRateHigh
};

// Per level: samples per array and the gain each rate's set is loaded with.
constexpr LevelEntry kLevelTable[VHE::kLevels] = {
    {4096, 2.94595f, 2.94595f},
    {2047, 0.944061f, 0.944061f},
    {4096, 1.544582f, 1.531516f},
    {4096, 1.584257f, 1.567789f},
    {4096, 1.466681f, 1.487227f},
};

// Level after level, the lower rate's pair before the higher's, left before right.
constexpr int TableSize() {
    int total = 0;
    for (const LevelEntry &e : kLevelTable) total += 4 * e.length;
    return total;
}
// Offsets into the sample array are sums of these lengths, so a wrong length would shift every
// later response. The total is 4 * (4 * 4096 + 2047) = 73724.
static_assert(TableSize() == vhe_data::kSampleCount, "built-in responses and their table disagree");

}  // namespace

VHE::Kernel VHE::BuiltInKernel(int level, unsigned rate, int channel) {
    if (level < 0 || level >= kLevels || (rate != kRateLow && rate != kRateHigh)) return Kernel{nullptr, 0, 0.0f};
    int offset = 0;
    for (int l = 0; l < level; ++l) offset += 4 * kLevelTable[l].length;
    const LevelEntry &e = kLevelTable[level];
    const int pair = rate == kRateLow ? 0 : 1;
    // Level 1 at 48000 Hz, right channel: 4 * 4096 = 16384 samples for level 0, plus (2 * 1 + 1) *
    // 2047 = 6141, gives offset 22525.
    offset += (2 * pair + (channel == 0 ? 0 : 1)) * e.length;
    return Kernel{vhe_data::kImpulseResponses + offset, e.length, rate == kRateLow ? e.gainLow : e.gainHigh};
}

VHE::VHE()
    : inputFifo(nullptr),
      outputFifo(nullptr),
      samplingRate(44100),
      channels(2),
      enabled(false),
      effectLevel(0),
      blockSize(0) {
    CreateFifos();
    Reset();
}

VHE::~VHE() {
    dqx::DeleteObject(inputFifo);
    dqx::DeleteObject(outputFifo);
    leftEngine.ReleaseResources();
    rightEngine.ReleaseResources();
}

void VHE::CreateFifos() {
    blockloop::CreateFifos(inputFifo, outputFifo, channels, static_cast<uint32_t>(kSegmentSize));
}

bool VHE::SetEnable(bool enable) {
    // Runs while still disabled, so the kernels are reloaded before Process can use them.
    if (!enabled && enable) Reset();
    if (enable == enabled) return false;
    enabled = enable;
    return true;
}

void VHE::SetEffectLevel(int level) {
    if (level == effectLevel || level < 0 || level >= kLevels) return;
    effectLevel = level;
    Reset();
}

// Accepts any rate; one without a built-in set leaves the engines unloaded until a supported rate
// is set.
void VHE::SetSamplingRate(unsigned rate) {
    if (rate == samplingRate) return;
    samplingRate = rate;
    Reset();
}

void VHE::SetChannels(unsigned count) {
    if (count == channels) return;
    channels = count;
    CreateFifos();
    Reset();
}

void VHE::Reset() {
    blockloop::Empty(inputFifo, outputFifo, leftEngine, rightEngine);
    // Unloading comes before the lookup, so a failed lookup can't leave the previous kernel
    // active.
    leftEngine.UnloadKernel();
    rightEngine.UnloadKernel();
    const Kernel left = BuiltInKernel(effectLevel, samplingRate, 0);
    const Kernel right = BuiltInKernel(effectLevel, samplingRate, 1);
    if (left.samples == nullptr || right.samples == nullptr) return;
    // A failed load leaves that engine unusable, which makes Process bypass.
    leftEngine.LoadKernel(left.samples, left.gain, left.length, kSegmentSize);
    rightEngine.LoadKernel(right.samples, right.gain, right.length, kSegmentSize);
    blockSize = static_cast<uint32_t>(kSegmentSize);
}

unsigned VHE::Process(float *in, float *out, unsigned frames) {
    // On bypass neither buffer is touched, and the full frame count is returned.
    if (!enabled || channels != 2 || blockSize == 0 || !blockloop::Ready(inputFifo, outputFifo, leftEngine, rightEngine))
        return frames;
    return blockloop::Run(*inputFifo, *outputFifo, blockSize, in, out, frames, [&](float *p) {
        // Channel 0 covers the even positions and 1 the odd, so neither engine alters the other's
        // samples.
        leftEngine.ConvolveInterleaved(p, 0);
        rightEngine.ConvolveInterleaved(p, 1);
    });
}
