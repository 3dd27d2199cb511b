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
