/*
 * Reshapes the low end of a block in place. The split and gain setters only record a request;
 * FilterSamples compares it with the applied settings at the start of a block, redesigns what
 * changed and then picks a path by the first split's lower corner. ResonantPath adds one low-pass
 * output to the signal, BandPath splits it twice and sums the weighted bands, and the tube stage,
 * if enabled, works on the result. Changes of rate and channel count act at once.
 */
#include "modules/bass_clarity/DynamicBass.h"

#include <cmath>

#include "buffers/FixedPoint.h"
#include "modules/bass_clarity/SteadyBiquad.h"

// The order matters: resonanceStep is set first because SetSamplingRate already designs the
// low-pass with it, and the rate must be known before the upper corner is derived from it (44100 /
// 4 = 11025).
DynamicBass::DynamicBass() : channelCount(2), resonanceStep(0) {
    SetSamplingRate(44100);
    using namespace tuning::dynamic;
    // The first split's upper corner starts at a quarter of the construction-time rate.
    applied = Settings{kFirstSplitLowerHz, samplingRate / kFirstSplitUpperDivisor, kSecondSplitLowerHz,
                       kSecondSplitUpperHz, q24::kOne, q24::kOne, q24::kOne};
    // Starting with equal settings means the first block redesigns nothing unless a setter was
    // called.
    requested = applied;
    firstSplit.SetPassFilter(applied.xLower, applied.xUpper);
    secondSplit.SetPassFilter(applied.yLower, applied.yUpper);
    DesignLowPass();
    tubeEnabled = false;
    tube.Reset();
    Reset();
}

void DynamicBass::SetFilterXPassFrequency(int lower, int upper) {
    requested.xLower = lower;
    requested.xUpper = upper;
}

void DynamicBass::SetFilterYPassFrequency(int lower, int upper) {
    requested.yLower = lower;
    requested.yUpper = upper;
}

void DynamicBass::SetSideGain(float high, float low) {
    requested.highSideGain = q24::FromFloat(high);
    requested.lowSideGain = q24::FromFloat(low);
}

void DynamicBass::SetBassGain(float gain) {
    // A NaN would slip past the lower limit below, since every comparison with it is false.
    // Ignoring it keeps the previous gain.
    if (std::isnan(gain)) return;
    // Large gains need no limit here: the Q24 value saturates just below 128,
    // where the step (10159) still fits its 16 bits.
    if (gain < kLowestBassGain) gain = kLowestBassGain;
    requested.bassGain = q24::FromFloat(gain);
}

void DynamicBass::SetSamplingRate(unsigned rate) {
    samplingRate = static_cast<int32_t>(rate);
    firstSplit.SetSamplingRate(samplingRate);
    secondSplit.SetSamplingRate(samplingRate);
    DesignLowPass();
}

void DynamicBass::Reset() {
    firstSplit.Reset();
    secondSplit.Reset();
    tube.Reset();
}

// Maps the gain to a whole number of steps, cut toward zero. A gain of 1.0 gives step 0 and so the
// lowest Q a gain of one or more can have; smaller gains give negative steps. Only the top is
// capped here, because SetBassGain already limits the bottom.
int32_t DynamicBass::ResonanceStep(dqx::q24 bassGain) {
    using namespace tuning::dynamic;
    const float g = static_cast<float>(static_cast<double>(bassGain) * (1.0 / 16777216.0));
    const float raw = (g - 1.0f) / kGainSpan * kStepsPerSpan;
    int32_t step = static_cast<int16_t>(static_cast<int32_t>(raw));
    if (step > kMostSteps) step = kMostSteps;
    return step;
}

void DynamicBass::DesignLowPass() {
    resonantLowPass.SetLowPassParameter(0, tuning::dynamic::kLowPassHz, static_cast<float>(samplingRate),
                                        ResonanceQ(resonanceStep));
}

void DynamicBass::FilterSamples(int *buffer, unsigned frames) {
    // Corners are compared as a pair, so a request that was changed and then put back between two
    // blocks costs nothing.
    if (requested.xLower != applied.xLower || requested.xUpper != applied.xUpper) {
        applied.xLower = requested.xLower;
        applied.xUpper = requested.xUpper;
        firstSplit.SetPassFilter(applied.xLower, applied.xUpper);
        firstSplit.SetSamplingRate(samplingRate);
        DesignLowPass();
    }
    if (requested.yLower != applied.yLower || requested.yUpper != applied.yUpper) {
        applied.yLower = requested.yLower;
        applied.yUpper = requested.yUpper;
        secondSplit.SetPassFilter(applied.yLower, applied.yUpper);
        secondSplit.SetSamplingRate(samplingRate);
    }
    // Side gains are plain multipliers in the band path, so no filter has to be redesigned for
    // them.
    if (requested.lowSideGain != applied.lowSideGain || requested.highSideGain != applied.highSideGain) {
        applied.lowSideGain = requested.lowSideGain;
        applied.highSideGain = requested.highSideGain;
    }
    // The gain has two uses: BandPath multiplies the low band by it, while ResonantPath feels it
    // only through the Q of the low-pass.
    if (requested.bassGain != applied.bassGain) {
        applied.bassGain = requested.bassGain;
        resonanceStep = ResonanceStep(applied.bassGain);
        DesignLowPass();
    }
    // Other channel counts leave the audio alone, tube included, but the settings above have
    // already been taken over.
    if (channelCount != 1 && channelCount != 2) return;
    // The limit itself belongs to the resonant path: a lower corner of 120 goes there, 121 to the
    // band path.
    if (applied.xLower <= tuning::dynamic::kFirstSplitLowerHz)
        ResonantPath(buffer, frames);
    else
        BandPath(buffer, frames);
    if (tubeEnabled) tube.TubeProcess(buffer, frames, static_cast<unsigned>(channelCount));
}

void DynamicBass::ResonantPath(int *buffer, unsigned frames) {
    if (channelCount == 1) {
        for (unsigned i = 0; i < frames; ++i) buffer[i] = q24::Add(buffer[i], resonantLowPass.ProcessSample(buffer[i]));
        return;
    }
    // With no ramp pending, the faster steady form does the whole block, and its state is then
    // stored back for the next one.
    if (resonantLowPass.rampLeft == 0) {
        SteadyBiquad lowPass(resonantLowPass);
        lowPass.AddToPairs(buffer, static_cast<int>(frames));
        lowPass.StoreTo(resonantLowPass);
        return;
    }
    // A local copy of the section: stores into the buffer could otherwise alias its state.
    FixedBiquad lowPass = resonantLowPass;
    for (unsigned i = 0; i < frames; ++i) {
        int32_t &l = buffer[2 * i], &r = buffer[2 * i + 1];
        // One filter serves both channels and takes their plain sum: samples of 1000 and 1000 feed
        // it 2000, and its output is added equally to left and right.
        const int32_t y = lowPass.ProcessSample(q24::Add(l, r));
        l = q24::Add(l, y);
        r = q24::Add(r, y);
    }
    resonantLowPass = lowPass;
}

// Only the first split's low band goes through the second split. With low 100 and a bass gain of
// 2, 200 is split again; if that gives low 120, high 50 and mid 30, side gains of 0.5 and 1 make
// 60 + 50 + 30 = 140, and the first split's mid and high are added unscaled. The flag picks the
// channel whose filter history is used; mono uses the left one.
int32_t DynamicBass::SplitAndMix(int32_t x, bool right) {
    int low, high, mid, ylow, yhigh, ymid;
    if (right)
        firstSplit.DoFilterRight(x, &low, &high, &mid);
    else
        firstSplit.DoFilterLeft(x, &low, &high, &mid);
    const int32_t low2 = q24::Mul(applied.bassGain, low);
    if (right)
        secondSplit.DoFilterRight(low2, &ylow, &yhigh, &ymid);
    else
        secondSplit.DoFilterLeft(low2, &ylow, &yhigh, &ymid);
    int32_t out = q24::Add(q24::Mul(applied.lowSideGain, ylow), q24::Mul(applied.highSideGain, yhigh));
    out = q24::Add(out, ymid);
    out = q24::Add(out, mid);
    return q24::Add(out, high);
}

// Stereo repeats the arithmetic of SplitAndMix, so a change to the mix has to be made in both
// places or mono and stereo will differ.
void DynamicBass::BandPath(int *buffer, unsigned frames) {
    if (channelCount == 1) {
        for (unsigned i = 0; i < frames; ++i) buffer[i] = SplitAndMix(buffer[i], false);
        return;
    }
    // The same steps as SplitAndMix on local copies of the splitters, so
    // stores into the buffer cannot force their state to be reloaded. The
    // second splitter only takes the first one's low band, so each runs over
    // a chunk in turn: the chain of stages per sample is then half as deep.
    // The sums wrap, so adding mid and high first changes nothing.
    PolesFilter first = firstSplit, second = secondSplit;
    const int32_t bassGain = applied.bassGain, lowSide = applied.lowSideGain, highSide = applied.highSideGain;
    constexpr unsigned kChunk = 256;
    // Each array takes 512 values, 2048 bytes, so the stack use stays fixed however long the block
    // is.
    int32_t lowIn[2 * kChunk], midHigh[2 * kChunk];
    for (unsigned start = 0; start < frames; start += kChunk) {
        // A block of 600 frames runs as chunks of 256, 256 and 88.
        const unsigned count = frames - start < kChunk ? frames - start : kChunk;
        int *chunk = buffer + 2 * static_cast<size_t>(start);
        for (unsigned i = 0; i < count; ++i) {
            int low, high, mid;
            first.DoFilterLeft(chunk[2 * i], &low, &high, &mid);
            lowIn[2 * i] = q24::Mul(bassGain, low);
            midHigh[2 * i] = q24::Add(mid, high);
            first.DoFilterRight(chunk[2 * i + 1], &low, &high, &mid);
            lowIn[2 * i + 1] = q24::Mul(bassGain, low);
            midHigh[2 * i + 1] = q24::Add(mid, high);
        }
        // This pass overwrites the chunk, which works because the first pass has already moved
        // everything it needs into lowIn and midHigh.
        for (unsigned i = 0; i < count; ++i) {
            int ylow, yhigh, ymid;
            second.DoFilterLeft(lowIn[2 * i], &ylow, &yhigh, &ymid);
            chunk[2 * i] = q24::Add(q24::Add(q24::Mul(lowSide, ylow), q24::Mul(highSide, yhigh)), ymid, midHigh[2 * i]);
            second.DoFilterRight(lowIn[2 * i + 1], &ylow, &yhigh, &ymid);
            chunk[2 * i + 1] =
                q24::Add(q24::Add(q24::Mul(lowSide, ylow), q24::Mul(highSide, yhigh)), ymid, midHigh[2 * i + 1]);
        }
    }
    // The copies hold the filter history now, so they must be written back or the next block would
    // resume from old state.
    firstSplit = first;
    secondSplit = second;
}
