// The kernel templates of StereoLanes.h, over a lane type L; included once per
// form, inside that form's namespace (and target).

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
template <class L>
void CrossfeedSteps(Crossfeed &f, int32_t *buffer, int frames) {
    static_assert(L::kLanes == 4);
    using V = typename L::V;
    alignas(16) int32_t t[4];
    const auto lanes = [&t](int32_t a, int32_t b, int32_t c, int32_t d) {
        t[0] = a, t[1] = b, t[2] = c, t[3] = d;
        return L::Load(t);
    };
    const V a0 = lanes(f.a0Hi, f.a0Hi, f.a0Lo, f.a0Lo);
    const V a1 = lanes(f.a1Hi, f.a1Hi, 0, 0);
    const V b1 = lanes(f.b1Hi, f.b1Hi, f.b1Lo, f.b1Lo);
    const V gain = L::Splat(f.outputGain);
    V y = lanes(f.highLeft, f.highRight, f.lowLeft, f.lowRight);
    V prev = lanes(f.prevLeft, f.prevRight, f.prevLeft, f.prevRight);
    for (int n = 0; n < frames; ++n) {
        int32_t *frame = buffer + 2 * static_cast<ptrdiff_t>(n);
        const V x = L::LoadPairTwice(frame);
        y = L::Add(L::Add(L::Mul(a0, x), L::Mul(a1, prev)), L::Mul(b1, y));
        prev = x;
        L::StorePair(frame, L::Mul(gain, L::Add(y, L::Reverse(y))));
    }
    L::Store(t, y);
    f.highLeft = t[0], f.highRight = t[1], f.lowLeft = t[2], f.lowRight = t[3];
    L::Store(t, prev);
    f.prevLeft = t[0], f.prevRight = t[1];
}
#endif
