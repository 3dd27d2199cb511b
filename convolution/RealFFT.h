// Real-input FFTs for the convolution engines, kept behind this one interface so
// that the FFT library can be swapped.
//
// Layout (what the engines rely on): the forward transform of N reals yields
// N/2 + 1 complex bins, interleaved real/imaginary, bin 0 first; the inverse
// takes the same and yields N reals. Neither direction scales, so forward then
// inverse multiplies by N. The inverse may overwrite its input spectrum.
//
// Plans are shared between all engines of one size and reference-counted.
// Sizes with built-in wisdom (convolution/data/FftWisdom.h, measured once by
// tools/fft_wisdom) get the measured plan from it, the same algorithm and so
// the same rounding in every run on processors it suits; other sizes, and
// processors or FFTW builds the wisdom does not fit (FFTW refuses it then),
// get an estimated plan. Nothing is timed when a plan is made.
// On ARM a plan by default transforms the n/2 complex numbers made of the even
// and odd samples with FFTW's complex DFT, whose codelets use NEON (its real
// codelets do not), and one pass splits their spectrum into the real
// transform's (the inverse joins it first); the results agree with FFTW's own
// real transforms to within rounding, not bit for bit.
// Acquire and Release belong to the control path (they take one lock, since the
// planner is not thread-safe); Forward and Inverse are for the block path and
// neither allocate nor plan. Arrays passed to them must be 16-byte aligned
// (every dqx::AllocSamples block is page-aligned).
#pragma once

#include <string>

namespace fft {

struct RealPlan;

enum class Direction { Forward, Inverse };

// How a plan transforms: FFTW's real transforms, or a complex DFT of half the
// size with a split (forward) or join (inverse) pass, for sizes that are a
// multiple of 4 from 8 on (others get FFTW's real transforms).
enum class Method { Real, HalfComplex };

// The method Acquire uses on this target: HalfComplex on ARM, where it costs
// fewer instructions; Real elsewhere (the x86 plans come from measured wisdom).
Method DefaultMethod();

// A plan for size n (even, >= 2) in one direction, or null when none can be made.
RealPlan *Acquire(int n, Direction direction);
// The same with the method chosen (for tests that compare the methods).
RealPlan *Acquire(int n, Direction direction, Method method);
// Drops one reference and clears the pointer; a null pointer is ignored.
void Release(RealPlan *&plan);

// time: n reals in; spectrum: n/2 + 1 interleaved complex bins out.
void Forward(const RealPlan *plan, float *time, float *spectrum);
// The same with the bins split into re[k] and im[k], k <= n/2 (arrays of their
// own); spectrum is scratch of n/2 + 1 bins. Where the transform ends in a
// pass of its own (HalfComplex), that pass writes the arrays, saving a copy.
void ForwardSplit(const RealPlan *plan, float *time, float *spectrum, float *re, float *im);
// spectrum: n/2 + 1 interleaved complex bins in (overwritten); time: n reals out.
void Inverse(const RealPlan *plan, float *spectrum, float *time);

// References held on every shared plan together (for tests of release paths).
int LiveReferences();

// Whether the plan was made from the built-in measured wisdom (and is the one
// it makes, whatever other wisdom the process holds).
bool FromWisdom(const RealPlan *plan);

// For tools/fft_wisdom only, never beside running engines: forgets all of
// FFTW's wisdom, plans both directions of size n by measurement on arrays
// made as the engines' plans are, and returns the wisdom that holds them
// (empty when planning failed).
std::string MeasureWisdom(int n);

}  // namespace fft
