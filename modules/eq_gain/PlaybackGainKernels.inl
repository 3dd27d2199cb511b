// The playback gain's kernels over a lane type L (PlaybackGainForms.h says
// what they compute). Included by PlaybackGainForms.cpp once per instruction
// set, each time in a namespace of its own.

// Frames of feed-forward terms per pass (2 KB of them on the stack).
constexpr unsigned kChunkFrames = 256;

// Values of interleaved element e (frame e / 2, channel e % 2) in lanes. Each
// vector step takes two registers, so that with one lane the channels
// alternate between them.
template <class L>
struct ChannelPair {
    typename L::V a, b;
    explicit ChannelPair(const int32_t (&value)[2]) {
        int32_t lanes[2 * L::kLanes];
        for (int e = 0; e < 2 * L::kLanes; ++e) lanes[e] = value[e % 2];
        a = L::Load(lanes);
        b = L::Load(lanes + L::kLanes);
    }
};

// A feed-forward coefficient times x: with kGains as a held gain.
template <class L, bool kGains>
typename L::V Times(typename L::V coefficient, typename L::V x) {
    if constexpr (kGains) return L::MulGain(x, coefficient);
    else return L::Mul(coefficient, x);
}

// With kGains the feed-forward coefficients, all gains (q24::lanes::IsGain),
// are held and multiplied as such.
template <class L, bool kGains>
DQX_PLAYBACK_GAIN_NO_PAIRING void AnalyseWith(const int32_t *frames, unsigned count, FixedBiquad &l, FixedBiquad &r,
                                              uint64_t sum[2]) {
    constexpr unsigned n = L::kLanes;
    const int32_t b0[2] = {l.b0, r.b0}, b1[2] = {l.b1, r.b1}, b2[2] = {l.b2, r.b2};
    ChannelPair<L> b0v(b0), b1v(b1), b2v(b2);
    if constexpr (kGains) {
        ChannelPair<L> *const held[3] = {&b0v, &b1v, &b2v};
        for (ChannelPair<L> *c : held) c->a = L::Gain(c->a), c->b = L::Gain(c->b);
    }
    const int32_t a1L = l.negA1, a2L = l.negA2, a1R = r.negA1, a2R = r.negA2;
    int32_t x1[2] = {l.x1, r.x1}, x2[2] = {l.x2, r.x2};
    int32_t y1L = l.y1, y2L = l.y2, y1R = r.y1, y2R = r.y2;
    uint64_t sumL = 0, sumR = 0;
    int32_t u[2 * kChunkFrames];
    for (unsigned done = 0; done < count;) {
        const unsigned chunk = count - done < kChunkFrames ? count - done : kChunkFrames;
        const int32_t *x = frames + 2 * static_cast<size_t>(done);
        const unsigned elements = 2 * chunk;
        // The first two frames reach back past the chunk.
        const unsigned head = elements < 4 ? elements : 4;
        for (unsigned e = 0; e < head; ++e) {
            const unsigned c = e % 2;
            const int32_t back1 = e < 2 ? x1[c] : x[e - 2], back2 = e < 2 ? x2[c] : x1[c];
            u[e] = q24::Add(q24::Mul(b0[c], x[e]), q24::Mul(b1[c], back1), q24::Mul(b2[c], back2));
        }
        unsigned e = head;
        for (; e + 2 * n <= elements; e += 2 * n) {
            const int32_t *p = x + e;
            L::Store(u + e, L::Add(L::Add(Times<L, kGains>(b0v.a, L::Load(p)), Times<L, kGains>(b1v.a, L::Load(p - 2))),
                                   Times<L, kGains>(b2v.a, L::Load(p - 4))));
            const int32_t *const q = p + n;
            L::Store(u + e + n,
                     L::Add(L::Add(Times<L, kGains>(b0v.b, L::Load(q)), Times<L, kGains>(b1v.b, L::Load(q - 2))),
                            Times<L, kGains>(b2v.b, L::Load(q - 4))));
        }
        for (; e < elements; ++e) {
            const unsigned c = e % 2;
            u[e] = q24::Add(q24::Mul(b0[c], x[e]), q24::Mul(b1[c], x[e - 2]), q24::Mul(b2[c], x[e - 4]));
        }
        // The recursion: the older output's product is off the path. Two
        // frames a round, the outputs named afresh rather than moved (with
        // the gains below, the gain alone 67 -> 61 instructions per stereo
        // frame on aarch64, 97 -> 90 on armv7).
        const auto step = [](int32_t ff, int32_t a1, int32_t a2, int32_t y1, int32_t y2, uint64_t &sum) {
            const int32_t y = q24::Add(q24::Add(ff, q24::Mul(a2, y2)), q24::Mul(a1, y1));
            sum += static_cast<uint64_t>(static_cast<int64_t>(y) * y);
            return y;
        };
        unsigned k = 0;
        for (; k + 2 <= chunk; k += 2) {
            const int32_t *const w = u + 2 * k;
            const int32_t firstL = step(w[0], a1L, a2L, y1L, y2L, sumL), firstR = step(w[1], a1R, a2R, y1R, y2R, sumR);
            const int32_t secondL = step(w[2], a1L, a2L, firstL, y1L, sumL);
            const int32_t secondR = step(w[3], a1R, a2R, firstR, y1R, sumR);
            y2L = firstL;
            y2R = firstR;
            y1L = secondL;
            y1R = secondR;
        }
        if (k < chunk) {
            const int32_t yL = step(u[2 * k], a1L, a2L, y1L, y2L, sumL);
            const int32_t yR = step(u[2 * k + 1], a1R, a2R, y1R, y2R, sumR);
            y2L = y1L;
            y2R = y1R;
            y1L = yL;
            y1R = yR;
        }
        for (unsigned c = 0; c < 2; ++c) {
            x2[c] = chunk >= 2 ? x[elements - 4 + c] : x1[c];
            x1[c] = x[elements - 2 + c];
        }
        done += chunk;
    }
    sum[0] += sumL;
    sum[1] += sumR;
    l.x1 = x1[0];
    l.x2 = x2[0];
    r.x1 = x1[1];
    r.x2 = x2[1];
    l.y1 = y1L;
    l.y2 = y2L;
    r.y1 = y1R;
    r.y2 = y2R;
}

#if DQX_LANES_NEON
// On NEON one rounding multiply instead of two widening ones and two narrowing
// shifts (the band-pass's coefficients are small).
constexpr bool kFeedGainsPay = true;
#else
constexpr bool kFeedGainsPay = false;
#endif

template <class L>
void Analyse(const int32_t *frames, unsigned count, FixedBiquad &l, FixedBiquad &r, uint64_t sum[2]) {
    const auto gains = [](const FixedBiquad &f) {
        return q24::lanes::IsGain(f.b0) && q24::lanes::IsGain(f.b1) && q24::lanes::IsGain(f.b2);
    };
    if (kFeedGainsPay && gains(l) && gains(r)) return AnalyseWith<L, kFeedGainsPay>(frames, count, l, r, sum);
    AnalyseWith<L, false>(frames, count, l, r, sum);
}

// The ramp's gains from frame 1 + k on are clamp(first + k delta): all of them
// lie in 32 bits when the last one does, the ramp being monotone.
bool RampFits(int32_t first, int64_t delta, unsigned rest) {
    constexpr int64_t kBound = int64_t{1} << 31;
    if (delta >= kBound || delta <= -kBound) return false;
    const int64_t last = first + static_cast<int64_t>(rest) * delta;
    return last < kBound && last >= -kBound;
}

int32_t Clamp(int64_t v, int32_t maxGain) {
    return static_cast<int32_t>(v > maxGain ? maxGain : v < -maxGain ? -maxGain : v);
}

template <class L>
bool Ramps(int32_t *frames, unsigned count, int32_t gain[2], const int64_t delta[2], int32_t maxGain) {
    if (count == 0) return true;
    if (maxGain < 0) return false;
    const int32_t first[2] = {Clamp(gain[0] + delta[0], maxGain), Clamp(gain[1] + delta[1], maxGain)};
    const unsigned rest = count - 1;
    if (!RampFits(first[0], delta[0], rest + 2 * L::kLanes) || !RampFits(first[1], delta[1], rest + 2 * L::kLanes))
        return false;
    // Frame 0 with the gains as they stand.
    frames[0] = q24::Mul(gain[0], frames[0]);
    frames[1] = q24::Mul(gain[1], frames[1]);
    int32_t *p = frames + 2;
    // Unclamped gains of the step's frames, and their move per step.
    constexpr unsigned n = L::kLanes;
    int32_t start[2 * n], step[2 * n];
    for (unsigned e = 0; e < 2 * n; ++e) {
        start[e] = static_cast<int32_t>(first[e % 2] + static_cast<int64_t>(e / 2) * delta[e % 2]);
        step[e] = static_cast<int32_t>(static_cast<int64_t>(n) * delta[e % 2]);
    }
    typename L::V rampA = L::Load(start), rampB = L::Load(start + n);
    const typename L::V stepA = L::Load(step), stepB = L::Load(step + n);
    const typename L::V hi = L::Splat(maxGain), lo = L::Splat(-maxGain);
    unsigned k = 0;
    for (; k + n <= rest; k += n) {
        int32_t *q = p + 2 * static_cast<size_t>(k);
        L::Store(q, L::Mul(L::Min(L::Max(rampA, lo), hi), L::Load(q)));
        L::Store(q + n, L::Mul(L::Min(L::Max(rampB, lo), hi), L::Load(q + n)));
        rampA = L::Add(rampA, stepA);
        rampB = L::Add(rampB, stepB);
    }
    const auto at = [&](unsigned c, unsigned frame) {  // the gain of frame 1 + frame
        return Clamp(first[c] + static_cast<int64_t>(frame) * delta[c], maxGain);
    };
    for (; k < rest; ++k)
        for (unsigned c = 0; c < 2; ++c) p[2 * k + c] = q24::Mul(at(c, k), p[2 * k + c]);
    gain[0] = at(0, rest);
    gain[1] = at(1, rest);
    return true;
}

