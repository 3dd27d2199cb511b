// The kernel templates of StereoLanes.h, over a lane type L; included once per
// form, inside that form's namespace (and target).

// Whether products by gains take the layer's gain product: on NEON one
// rounding multiply instead of two widening ones and two narrowing shifts.
#if DQX_LANES_NEON
constexpr bool kGainsPay = true;
#else
constexpr bool kGainsPay = false;
#endif

// Coefficients held for their products: with kGains as gains.
template <class L, bool kGains>
struct Products {
    using V = typename L::V;
    static V Hold(V c) {
        if constexpr (kGains) return L::Gain(c);
        else return c;
    }
    static V Times(V held, V x) {
        if constexpr (kGains) return L::MulGain(x, held);
        else return L::Mul(held, x);
    }
};

// The widening matrix: mid = (L + R) m, side = (R - L) s; L' = mid - side, R' = mid + side.
// With kGains both coefficients are gains (q24::lanes::IsGain).
template <class L, bool kGains>
unsigned WidenRuns(int32_t *buffer, unsigned frames, int32_t midCoeff, int32_t sideCoeff) {
    using G = Products<L, kGains>;
    const typename L::V m = G::Hold(L::Splat(midCoeff)), s = G::Hold(L::Splat(sideCoeff));
    unsigned n = 0;
    for (; n + L::kLanes <= frames; n += L::kLanes) {
        int32_t *const p = buffer + 2 * static_cast<size_t>(n);
        typename L::V l, r;
        L::LoadPairs(p, l, r);
        const typename L::V mid = G::Times(m, L::Add(l, r)), side = G::Times(s, L::Sub(r, l));
        L::StorePairs(p, L::Sub(mid, side), L::Add(mid, side));
    }
    return n;
}

// The gain product: 5.0 -> 3.5 instructions per stereo frame on aarch64, the
// stereo module alone 66 -> 64 on armv7.
template <class L>
unsigned Widen(int32_t *buffer, unsigned frames, int32_t midCoeff, int32_t sideCoeff) {
    if (kGainsPay && q24::lanes::IsGain(midCoeff) && q24::lanes::IsGain(sideCoeff))
        return WidenRuns<L, kGainsPay>(buffer, frames, midCoeff, sideCoeff);
    return WidenRuns<L, false>(buffer, frames, midCoeff, sideCoeff);
}

// Frame n's left sample into left[n], its right one into right[n].
template <class L>
uint32_t Split(const int32_t *in, int32_t *left, int32_t *right, uint32_t frames) {
    uint32_t n = 0;
    for (; n + L::kLanes <= frames; n += L::kLanes) {
        typename L::V l, r;
        L::LoadPairs(in + 2 * static_cast<size_t>(n), l, r);
        L::Store(left + n, l);
        L::Store(right + n, r);
    }
    return n;
}

template <class L>
uint32_t Merge(const int32_t *left, const int32_t *right, int32_t *out, uint32_t frames) {
    uint32_t n = 0;
    for (; n + L::kLanes <= frames; n += L::kLanes)
        L::StorePairs(out + 2 * static_cast<size_t>(n), L::Load(left + n), L::Load(right + n));
    return n;
}

#if DQX_LANES_NEON || DQX_X86
// The crossfeed's four recursions side by side, one frame a step, in the
// lanes: left high-boost, right high-boost, left low-pass, right low-pass.
// The low-pass lanes take no previous input (a coefficient of 0 gives a
// product of 0). Each output is its channel's high-boost plus the other
// channel's low-pass: the register plus its reverse, in lanes 0 and 1.
//
// With kGains every coefficient and the output gain are gains
// (q24::lanes::IsGain) and their products the layer's gain product: on
// aarch64 26 -> 15 instructions per stereo frame, the crossfeed alone on
// armv7 81 -> 68.
template <class L, bool kGains>
void CrossfeedSteps(Crossfeed &f, int32_t *buffer, int frames) {
    static_assert(L::kLanes == 4);
    using V = typename L::V;
    using G = Products<L, kGains>;
    alignas(16) int32_t t[4];
    const auto lanes = [&t](int32_t a, int32_t b, int32_t c, int32_t d) {
        t[0] = a, t[1] = b, t[2] = c, t[3] = d;
        return L::Load(t);
    };
    const V a0 = G::Hold(lanes(f.a0Hi, f.a0Hi, f.a0Lo, f.a0Lo));
    const V a1 = G::Hold(lanes(f.a1Hi, f.a1Hi, 0, 0));
    const V b1 = G::Hold(lanes(f.b1Hi, f.b1Hi, f.b1Lo, f.b1Lo));
    const V gain = G::Hold(L::Splat(f.outputGain));
    V y = lanes(f.highLeft, f.highRight, f.lowLeft, f.lowRight);
    V prev = lanes(f.prevLeft, f.prevRight, f.prevLeft, f.prevRight);
    const auto step = [&](int n) __attribute__((always_inline)) {
        int32_t *frame = buffer + 2 * static_cast<ptrdiff_t>(n);
        const V x = L::LoadPair(frame);
        y = L::Add(L::Add(G::Times(a0, x), G::Times(a1, prev)), G::Times(b1, y));
        prev = x;
        L::template StorePair<0>(frame, G::Times(gain, L::Add(y, L::Reverse(y))));
    };
    // Two frames a round: 15.1 -> 12.6 instructions per stereo frame on
    // aarch64, the crossfeed alone 68 -> 65 on armv7.
    int n = 0;
    for (; n + 2 <= frames; n += 2) {
        step(n);
        step(n + 1);
    }
    if (n < frames) step(n);
    L::Store(t, y);
    f.highLeft = t[0], f.highRight = t[1], f.lowLeft = t[2], f.lowRight = t[3];
    L::Store(t, prev);
    f.prevLeft = t[0], f.prevRight = t[1];
}

template <class L>
void Crossfeeds(Crossfeed &f, int32_t *buffer, int frames) {
    using q24::lanes::IsGain;
    if (kGainsPay && IsGain(f.a0Hi) && IsGain(f.a0Lo) && IsGain(f.a1Hi) && IsGain(f.b1Hi) && IsGain(f.b1Lo) &&
        IsGain(f.outputGain))
        return CrossfeedSteps<L, kGainsPay>(f, buffer, frames);
    CrossfeedSteps<L, false>(f, buffer, frames);
}
#endif

// The depth surround in runs of frames over which neither line wraps. Both
// lines are longer than a run, so within one no echo depends on another:
// the lines, the echoes, the mid and side signals and the side shelf's
// feed-forward terms go a register of frames at a time (DepthFeed), each
// line slot read before the run writes it and each echo entering the other
// line one frame later (ShiftIn gives every lane its predecessor's echo, and
// the side signal one and two frames back). Then the shelf's recursion, frame
// by frame, and the frames: left S + D - y, right S - D + y.
//
// The register work of a run goes into one of two stages while the other
// holds the run before, whose recursion and frames follow. With kBeside the
// two share one loop, so that the register work fills the latency of the
// recursion's chain of products (which pays where registers are many: on
// x86 AVX2 2.57 ns a frame against 2.87; on armhf NEON it spills, 48.5 guest
// instructions against 38.4). They touch different memory: the register work
// reads the next run's frames and the lines, the recursion its own stage,
// and the run's frames are written after both.
struct DepthCarry {
    int32_t echoL, echoR;  // the last frame's echoes
    int32_t side1, side2;  // the side signal one and two frames back
};

// With kGains the feedback gain and the shelf's outer taps b0 and b2 are gains
// (q24::lanes::IsGain) and take the gain product; the middle tap of the
// high-pass, near -2 b0, takes Mul.
template <class L, bool kInverted, bool kGains>
struct DepthFeed {
    using V = typename L::V;
    using G = Products<L, kGains>;
    V gain, b0, b1, b2;
    V lastL, lastR, last1, last2;  // in the last lanes: the frame before the next register's

    DepthFeed(const DepthSurround &d, const DepthCarry &c)
        : gain(G::Hold(L::Splat(d.feedbackGain))),
          b0(G::Hold(L::Splat(d.sideShelf.b0))),
          b1(L::Splat(d.sideShelf.b1)),
          b2(G::Hold(L::Splat(d.sideShelf.b2))),
          lastL(L::Splat(c.echoL)),
          lastR(L::Splat(c.echoR)),
          last1(L::Splat(c.side1)),
          last2(L::Splat(c.side2)) {}

    DepthCarry Carry() const { return {L::Last(lastL), L::Last(lastR), L::Last(last1), L::Last(last2)}; }

    // Frames n to n + kLanes - 1 of the run at in (lines at lineA, lineB).
    void Step(const int32_t *in, int32_t *lineA, int32_t *lineB, int n, int32_t *mid, int32_t *side, int32_t *feed) {
        V l, r;
        L::LoadPairs(in + 2 * static_cast<ptrdiff_t>(n), l, r);
        const V b = L::Load(lineB + n);
        const V echoL = G::Times(gain, L::Load(lineA + n));
        const V echoR = G::Times(gain, kInverted ? L::Sub(L::Zero(), b) : b);
        L::Store(lineA + n, L::Add(l, L::ShiftIn(lastR, echoR)));
        L::Store(lineB + n, L::Add(r, L::ShiftIn(lastL, echoL)));
        lastL = echoL;
        lastR = echoR;
        const V l2 = L::Add(l, echoL), r2 = L::Add(r, echoR);
        const V d = L::template ShiftRight<1>(L::Sub(l2, r2));
        const V d1 = L::ShiftIn(last1, d), d2 = L::ShiftIn(last2, d1);
        last1 = d;
        last2 = d1;
        L::Store(mid + n, L::template ShiftRight<1>(L::Add(l2, r2)));
        L::Store(side + n, d);
        L::Store(feed + n, L::Add(L::Add(G::Times(b0, d), L::Mul(b1, d1)), G::Times(b2, d2)));
    }
};

template <class L>
int DepthOut(int from, const int32_t *mid, const int32_t *side, const int32_t *shelf, int32_t *out, int count) {
    int n = from;
    for (; n + L::kLanes <= count; n += L::kLanes) {
        const typename L::V s = L::Load(mid + n), d = L::Sub(L::Load(side + n), L::Load(shelf + n));
        L::StorePairs(out + 2 * static_cast<ptrdiff_t>(n), L::Add(s, d), L::Sub(s, d));
    }
    return n;
}

template <class L, bool kBeside, bool kInverted, bool kGains>
void DepthRuns(DepthSurround &d, int32_t *buffer, unsigned frames) {
    using q24::lanes::Scalar;
    constexpr int kRun = 256, kLanes = L::kLanes;
    struct Stage {
        alignas(32) int32_t mid[kRun];
        alignas(32) int32_t side[kRun];
        alignas(32) int32_t shelf[kRun];  // the feed-forward sums, then the shelf's outputs
    };
    Stage stages[2];
    FixedBiquad &f = d.sideShelf;
    TimeConstDelay &a = d.delayA, &b = d.delayB;
    DepthCarry carry{d.leftEcho, d.rightEcho, f.x1, f.x2};
    const int32_t negA1 = f.negA1, negA2 = f.negA2;
    int32_t y1 = f.y1, y2 = f.y2;
    // The run whose recursion and frames are pending (none at first), and its stage.
    Stage *pending = &stages[1];
    int32_t *pendingOut = buffer;
    int pendingCount = 0;
    for (unsigned done = 0;;) {
        int count = 0;
        if (done < frames) {
            count = frames - done < static_cast<unsigned>(kRun) ? static_cast<int>(frames - done) : kRun;
            if (count > a.length - a.position) count = a.length - a.position;
            if (count > b.length - b.position) count = b.length - b.position;
        }
        if (count == 0 && pendingCount == 0) break;
        const int32_t *const in = buffer + 2 * static_cast<size_t>(done);
        int32_t *const lineA = a.samples + a.position, *const lineB = b.samples + b.position;
        Stage *const next = pending == &stages[0] ? &stages[1] : &stages[0];
        int32_t *const shelf = pending->shelf;
        const auto recur = [&](int k) {
            const int32_t y = q24::Add(shelf[k], q24::Mul(negA1, y1), q24::Mul(negA2, y2));
            y2 = y1;
            y1 = y;
            shelf[k] = y;
        };
        DepthFeed<L, kInverted, kGains> feed(d, carry);
        int n = 0, k = 0;
        for (; kBeside && n + kLanes <= count && k + kLanes <= pendingCount; n += kLanes) {
            feed.Step(in, lineA, lineB, n, next->mid, next->side, next->shelf);
            for (int j = 0; j < kLanes; ++j) recur(k++);
        }
        // Two registers a round (the echoes carried without moves): 21.8 ->
        // 21.1 instructions per stereo frame on aarch64.
        for (; n + 2 * kLanes <= count; n += 2 * kLanes) {
            feed.Step(in, lineA, lineB, n, next->mid, next->side, next->shelf);
            feed.Step(in, lineA, lineB, n + kLanes, next->mid, next->side, next->shelf);
        }
        for (; n + kLanes <= count; n += kLanes) feed.Step(in, lineA, lineB, n, next->mid, next->side, next->shelf);
        DepthFeed<Scalar, kInverted, kGains> tail(d, feed.Carry());
        for (; n < count; ++n) tail.Step(in, lineA, lineB, n, next->mid, next->side, next->shelf);
        carry = tail.Carry();
        // Two a round: the outputs named afresh rather than moved.
        for (; k + 2 <= pendingCount; k += 2) {
            recur(k);
            recur(k + 1);
        }
        for (; k < pendingCount; ++k) recur(k);
        DepthOut<Scalar>(DepthOut<L>(0, pending->mid, pending->side, shelf, pendingOut, pendingCount), pending->mid,
                         pending->side, shelf, pendingOut, pendingCount);
        a.position += count;
        if (a.position == a.length) a.position = 0;
        b.position += count;
        if (b.position == b.length) b.position = 0;
        pending = next;
        pendingOut = buffer + 2 * static_cast<size_t>(done);
        pendingCount = count;
        done += static_cast<unsigned>(count);
    }
    d.leftEcho = carry.echoL;
    d.rightEcho = carry.echoR;
    f.x1 = carry.side1;
    f.x2 = carry.side2;
    f.y1 = y1;
    f.y2 = y2;
}

// With the gain product and the recursion two frames a round, the depth
// surround's runs 27.9 -> 21.8 instructions per stereo frame on aarch64, the
// stereo module alone 73 -> 66 on armv7.
template <class L, bool kBeside>
void DepthBlock(DepthSurround &d, int32_t *buffer, unsigned frames) {
    using q24::lanes::IsGain;
    const bool gains = kGainsPay && IsGain(d.feedbackGain) && IsGain(d.sideShelf.b0) && IsGain(d.sideShelf.b2);
    if (d.isInverted) {
        if (gains) return DepthRuns<L, kBeside, true, kGainsPay>(d, buffer, frames);
        DepthRuns<L, kBeside, true, false>(d, buffer, frames);
    } else {
        if (gains) return DepthRuns<L, kBeside, false, kGainsPay>(d, buffer, frames);
        DepthRuns<L, kBeside, false, false>(d, buffer, frames);
    }
}
