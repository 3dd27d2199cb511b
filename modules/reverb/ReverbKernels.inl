// The text of the reverb's lane kernels, written once over the lane type L of
// buffers/Q24Lanes.h. ReverbKernels.cpp includes it once per instruction-set
// target, each time in a namespace of its own (so that no two targets share an
// instantiation), after the headers it needs.
//
// A chunk of frames goes through the stages one after another: the mono input,
// the combs (their outputs summed per side), the allpasses in series, the mix.
// Stages that take the same step for every frame run a register of frames at
// a time; only the combs' low-pass is a recursion in time, so there the combs
// are the lanes. Odd frames at the end of a run take the same code on one lane.

using q24::lanes::Scalar;

// The products by the filters' gains. Where every gain of a stage lies inside
// (-1, 1) (kFit), the layer's product for gains, with the combs' take held
// less one (take x = x + (take - 1) x, since x 2^24 leaves the rounding alone);
// otherwise the general product. With kTakeFits as well the takes are gains
// themselves (a damping above 0) and held as they are: one instruction less
// a comb and frame, the reverb alone 103 -> 101 instructions per stereo
// frame on aarch64, 128 -> 123 on armv7.
// A type that adds two products in one step (L::MulSum, where its gains are
// the values themselves) takes the low-pass so.
template <class L, bool kFit, bool kTakeFits = false>
struct Gains {
    using V = typename L::V;
    static constexpr bool kSum = requires(V a) { L::MulSum(a, a, a, a); };
    static V Hold(V g) {
        if constexpr (kFit) return L::Gain(g);
        return g;
    }
    static V HoldTake(V take) {
        if constexpr (kSum) return take;
        if constexpr (kFit && kTakeFits) return L::Gain(take);
        if constexpr (kFit) return L::Gain(L::Sub(take, L::Splat(q24::kOne)));
        return take;
    }
    static V Times(V a, V held) {
        if constexpr (kFit) return L::MulGain(a, held);
        return L::Mul(a, held);
    }
    static V TimesTake(V a, V held) {
        if constexpr (kFit && kTakeFits) return L::MulGain(a, held);
        if constexpr (kFit) return L::Add(a, L::MulGain(a, held));
        return L::Mul(a, held);
    }
    // The low-pass: take * delayed + keep * state.
    static V Low(V delayed, V take, V state, V keep) {
        if constexpr (kSum) return L::MulSum(delayed, take, state, keep);
        return L::Add(TimesTake(delayed, take), Times(state, keep));
    }
};

inline bool CombGainsFit(const CombBank &b) {
    for (int c = 0; c < kBankCombs; ++c)
        if (b.take[c] <= 0 || b.take[c] >= 2 * q24::kOne || !q24::lanes::IsGain(b.keep[c]) ||
            !q24::lanes::IsGain(b.feedback[c]))
            return false;
    return true;
}

inline bool CombTakesFit(const CombBank &b) {
    for (int c = 0; c < kBankCombs; ++c)
        if (!q24::lanes::IsGain(b.take[c])) return false;
    return true;
}

// One block of kLanes frames from frame n of combs first .. first +
// kLanes - 1 of the bank, their rows at at[c] (moved on past the block, x
// likewise). A block's delayed samples are in the lines before the block
// writes any of them, so each comb's are loaded as one row (and summed into
// its side's output) into one register per frame with a comb to a lane for
// the low-pass, and the new samples turned back to be stored comb by comb. A
// register of the whole bank holds both sides, each summed apart.
template <class L, class G>
struct CombStep {
    using V = typename L::V;
    V take, keep, feedback, state;
    CombStep(const CombBank &b, int first)
        : take(G::HoldTake(L::Load(b.take + first))),
          keep(G::Hold(L::Load(b.keep + first))),
          feedback(G::Hold(L::Load(b.feedback + first))),
          state(L::Load(b.state + first)) {}
    void Block(int32_t **at, const int32_t *&x, int32_t *sum, int32_t *sumL, int32_t *sumR, int n) {
        V v[L::kLanes];
        if constexpr (L::kLanes == kBankCombs)
            L::LoadTransposed(at, v, sumL + n, sumR + n);
        else
            L::Store(sum + n, L::Add(L::Load(sum + n), L::LoadTransposed(at, v)));
        L::StepColumns(v, [&](V delayed) {
            state = G::Low(delayed, take, state, keep);
            return G::Times(state, feedback);
        });
        L::StoreTransposed(at, v, x);
    }
};

// Frame n of comb c alone, its position moved on as the per-sample step does.
template <bool kFit, bool kTakeFits>
void CombFrame(CombBank &b, int c, const int32_t *in, int32_t *sumL, int32_t *sumR, int n) {
    CombStep<Scalar, Gains<Scalar, kFit, kTakeFits>> step(b, c);
    int32_t *row = b.line[c] + b.pos[c];
    const int32_t *x = in + n;
    step.Block(&row, x, c < CRevModel::kCombs ? sumL : sumR, sumL, sumR, n);
    b.state[c] = step.state;
    if (++b.pos[c] >= b.size[c]) b.pos[c] = 0;
}

// Frames [from, to) of combs first .. first + kLanes - 1, their rows from
// at[c] on (no row wraps), to - from a multiple of kLanes.
template <class L, bool kFit, bool kTakeFits>
void CombLanes(CombBank &b, int first, int32_t **at, const int32_t *in, int32_t *sumL, int32_t *sumR, int from,
               int to) {
    CombStep<L, Gains<L, kFit, kTakeFits>> step(b, first);
    int32_t *sum = first < CRevModel::kCombs ? sumL : sumR;
    const int32_t *x = in + from;
    int32_t *rows[L::kLanes];  // apart from the caller's, to stay in registers
#pragma GCC unroll 16
    for (int c = 0; c < L::kLanes; ++c) rows[c] = at[c];
    for (int n = from; n < to; n += L::kLanes) step.Block(rows, x, sum, sumL, sumR, n);
#pragma GCC unroll 16
    for (int c = 0; c < L::kLanes; ++c) at[c] = rows[c];
    L::Store(b.state + first, step.state);
}

// Whole blocks of kLanes frames, the rest a frame at a time. Up to the first
// block that crosses the end of a line, the rows are the lines themselves;
// such a block takes the crossing lines' samples through a copy (their end,
// then their start) and back. Lines shorter than two blocks, or a position
// past a line's end (which the per-sample step wraps after one frame), take
// every frame alone.
template <class L, bool kFit, bool kTakeFits>
void Combs(CombBank &b, const int32_t *in, int32_t *sumL, int32_t *sumR, int count) {
    constexpr int K = L::kLanes;
    static_assert(CRevModel::kCombs % K == 0 || K == kBankCombs, "a register holds combs of one side, or all");
    for (int first = 0; first < kBankCombs; first += K) {
        int32_t *at[K], *line[K];
        int end[K];  // the frame where each line ends
        bool blocks = K > 1;
        for (int c = 0; c < K; ++c) {
            line[c] = b.line[first + c];
            at[c] = line[c] + b.pos[first + c];
            end[c] = b.size[first + c] - b.pos[first + c];
            blocks = blocks && end[c] > 0 && b.size[first + c] >= 2 * K;
        }
        int n = 0;
        const int whole = blocks ? count - count % K : 0;
        while (n < whole) {
            int next = whole;
            for (int c = 0; c < K; ++c) next = std::min(next, end[c]);
            const int to = next - (next - n) % K;
            if (to > n) {
                CombLanes<L, kFit, kTakeFits>(b, first, at, in, sumL, sumR, n, to);
                n = to;
            }
            if (n == whole) break;
            // The lines that end here start again; one that ends inside this
            // block takes it from a copy of its last and first kLanes
            // samples, which goes back whole.
            alignas(64) int32_t copy[K][2 * K];
            bool crossing = false;
            for (int c = 0; c < K; ++c) {
                if (end[c] >= n + K) continue;
                if (end[c] == n) {
                    at[c] = line[c];
                    end[c] += b.size[first + c];
                    continue;
                }
                crossing = true;
                std::copy_n(line[c] + b.size[first + c] - K, K, copy[c]);
                std::copy_n(line[c], K, copy[c] + K);
                at[c] = copy[c] + K - (end[c] - n);
            }
            if (!crossing) continue;
            CombLanes<L, kFit, kTakeFits>(b, first, at, in, sumL, sumR, n, n + K);
            for (int c = 0; c < K; ++c) {
                if (end[c] >= n + K) continue;
                std::copy_n(copy[c], K, line[c] + b.size[first + c] - K);
                std::copy_n(copy[c] + K, K, line[c]);
                at[c] = line[c] + K - (end[c] - n);
                end[c] += b.size[first + c];
            }
            n += K;
        }
        if (n > 0)
            for (int c = 0; c < K; ++c) b.pos[first + c] = end[c] == n ? 0 : static_cast<int>(at[c] - line[c]);
        for (; n < count; ++n)
            for (int c = first; c < first + K; ++c) CombFrame<kFit, kTakeFits>(b, c, in, sumL, sumR, n);
    }
}

// Samples [0, count) of a side's allpasses in series, their lines from at[i]
// on, count a multiple of kLanes. Each sample reads its delayed value and
// writes the new one at the same place, so a run where no line wraps takes a
// register of samples a step, through every allpass before it is stored.
// Against a pass over the samples per allpass, the allpasses take 22.6 -> 17.0
// instructions per stereo frame on aarch64, the reverb alone 136 -> 135 on armv7.
template <class L, bool kFit>
void AllpassLanes(int32_t *const *at, const int32_t *feedback, int32_t *x, int count) {
    using V = typename L::V;
    using G = Gains<L, kFit>;
    constexpr int kSeries = CRevModel::kAllpasses;
    V gain[kSeries];
#pragma GCC unroll 8
    for (int i = 0; i < kSeries; ++i) gain[i] = G::Hold(L::Splat(feedback[i]));
    for (int n = 0; n < count; n += L::kLanes) {
        V v = L::Load(x + n);
#pragma GCC unroll 8
        for (int i = 0; i < kSeries; ++i) {
            const V delayed = L::Load(at[i] + n);
            L::Store(at[i] + n, L::Add(v, G::Times(delayed, gain[i])));
            v = L::Sub(delayed, v);
        }
        L::Store(x + n, v);
    }
}

template <class L, bool kFit>
void AllpassRuns(CAllpassFilter *a, int32_t *x, int count) {
    constexpr int kSeries = CRevModel::kAllpasses;
    int32_t feedback[kSeries];
    for (int i = 0; i < kSeries; ++i) feedback[i] = a[i].feedbackGain;
    for (int n = 0; n < count;) {
        int run = count - n;
        for (int i = 0; i < kSeries; ++i) run = std::min(run, a[i].bufferSize - a[i].bufferPos);
        run = std::max(run, 1);
        const int blocks = run - run % L::kLanes;
        int32_t *at[kSeries], *rest[kSeries];
        for (int i = 0; i < kSeries; ++i) {
            at[i] = a[i].delayBuffer + a[i].bufferPos;
            rest[i] = at[i] + blocks;
        }
        AllpassLanes<L, kFit>(at, feedback, x + n, blocks);
        AllpassLanes<Scalar, kFit>(rest, feedback, x + n + blocks, run - blocks);
        n += run;
        for (int i = 0; i < kSeries; ++i) {
            a[i].bufferPos += run;
            if (a[i].bufferPos >= a[i].bufferSize) a[i].bufferPos = 0;
        }
    }
}

// One side's allpasses, a[0] first.
template <class L>
void Allpasses(CAllpassFilter *a, int32_t *x, int count) {
    bool fit = true;
    for (int i = 0; i < CRevModel::kAllpasses; ++i) fit = fit && q24::lanes::IsGain(a[i].feedbackGain);
    if (fit) return AllpassRuns<L, true>(a, x, count);
    AllpassRuns<L, false>(a, x, count);
}

// Frames [from, to), a multiple of kLanes; more than one lane only with stride 2.
// The combs' input, and their sums cleared.
template <class L, bool kFit>
void Inputs(const int *frames, int stride, int32_t gain, int32_t *in, int32_t *sumL, int32_t *sumR, int from,
            int to) {
    using V = typename L::V;
    using G = Gains<L, kFit>;
    const V g = G::Hold(L::Splat(gain));
    for (int n = from; n < to; n += L::kLanes) {
        V l, r;
        L::LoadPairs(frames + static_cast<ptrdiff_t>(n) * stride, l, r);
        L::Store(in + n, G::Times(L::Add(l, r), g));
        L::Store(sumL + n, L::Zero());
        L::Store(sumR + n, L::Zero());
    }
}

// The wet/dry/width mix, in place; with kFit the wet gains are gains (the dry
// one, twice the dry level, mostly is not).
template <class L, bool kFit>
void Mix(const CRevModel &m, int *frames, int stride, const int32_t *sumL, const int32_t *sumR, int from, int to) {
    using V = typename L::V;
    using G = Gains<L, kFit>;
    const V same = G::Hold(L::Splat(m.wetSame)), cross = G::Hold(L::Splat(m.wetCross)), dry = L::Splat(m.dryGain);
    for (int n = from; n < to; n += L::kLanes) {
        int *f = frames + static_cast<ptrdiff_t>(n) * stride;
        V l, r;
        L::LoadPairs(f, l, r);
        const V wetL = L::Load(sumL + n), wetR = L::Load(sumR + n);
        L::StorePairs(f, L::Add(L::Add(G::Times(wetL, same), G::Times(wetR, cross)), L::Mul(dry, l)),
                      L::Add(L::Add(G::Times(wetR, same), G::Times(wetL, cross)), L::Mul(dry, r)));
    }
}

// The combs on lanes C (L's, or a wider type), the other stages on L.
template <class L, class C = L>
void Run(CRevModel &m, int *frames, int count, int stride) {
    CombBank b;
    Gather(m, b);
    // The gain product took the reverb alone from 234 to 185 guest
    // instructions per frame on ARMv7 NEON, 195 to 156 on AArch64.
    const bool fit = CombGainsFit(b), takesFit = fit && CombTakesFit(b);
    // The input and wet gains likewise: the reverb alone 107 -> 103
    // instructions per stereo frame on aarch64, 135 -> 128 on armv7.
    const bool inputFits = q24::lanes::IsGain(m.inputGain);
    const bool mixFits = q24::lanes::IsGain(m.wetSame) && q24::lanes::IsGain(m.wetCross);
    alignas(32) int32_t in[kChunkFrames], sumL[kChunkFrames], sumR[kChunkFrames];
    while (count > 0) {
        const int n = std::min(count, kChunkFrames);
        const int blocks = stride == 2 ? n - n % L::kLanes : 0;
        if (inputFits)
            Inputs<L, true>(frames, stride, m.inputGain, in, sumL, sumR, 0, blocks);
        else
            Inputs<L, false>(frames, stride, m.inputGain, in, sumL, sumR, 0, blocks);
        Inputs<Scalar, false>(frames, stride, m.inputGain, in, sumL, sumR, blocks, n);
        if (fit && takesFit)
            Combs<C, true, true>(b, in, sumL, sumR, n);
        else if (fit)
            Combs<C, true, false>(b, in, sumL, sumR, n);
        else
            Combs<C, false, false>(b, in, sumL, sumR, n);
        Allpasses<L>(m.allpassLeft, sumL, n);
        Allpasses<L>(m.allpassRight, sumR, n);
        if (mixFits)
            Mix<L, true>(m, frames, stride, sumL, sumR, 0, blocks);
        else
            Mix<L, false>(m, frames, stride, sumL, sumR, 0, blocks);
        Mix<Scalar, false>(m, frames, stride, sumL, sumR, blocks, n);
        frames += static_cast<ptrdiff_t>(n) * stride;
        count -= n;
    }
    Scatter(b, m);
}
