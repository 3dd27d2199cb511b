/*
 * Designs one second-order filter section in double precision and stores it as the Q24 integers
 * that the inline ProcessSample runs on. RefreshFilter turns frequency, gain and width into a few
 * intermediate terms, picks raw numerator and denominator values by type, and divides them all by
 * ra0. The feedback terms are stored negated, so the sample loop only multiplies and adds. Design
 * and processing share the same fields without any locking, so a redesign must not overlap a
 * running sample loop.
 */
#include "filters/MultiBiquad.h"

#include <cmath>

#include "buffers/FixedPoint.h"

// All coefficients start at zero, so the section passes no signal until RefreshFilter has run.
MultiBiquad::MultiBiquad() : b1(0), b2(0), negA1(0), negA2(0), b0(0), x1(0), x2(0), y1(0), y2(0) {}

void MultiBiquad::RefreshFilter(FilterType type, float gainDb, float frequency, float sampleRate,
                                float qOrBandwidth, bool isBandwidth) {
    constexpr double kTwoPi = 6.283185307179586;
    const bool shelf = type == LowShelving || type == HighShelving;
    const bool gained = type == Peaking || shelf;
    const double gain = gainDb;
    // Peaking and shelves reach a gain of A squared, hence 40 rather than 20: +12 dB gives A =
    // 1.995 and a gain of 3.98.
    const double A = gained ? pow(10.0, gain / 40.0) : pow(10.0, gain / 20.0);
    // Radians per sample: 1000 Hz at 48000 gives 0.1309. Frequency must lie strictly between 0 and
    // half the rate, or s reaches zero and the bandwidth formula divides by it.
    const double w = static_cast<double>(frequency) * kTwoPi / static_cast<double>(sampleRate);
    const double s = sin(w);
    const double c = cos(w);
    const double qb = qOrBandwidth;

    double alpha;
    double beta = 0.0;
    if (shelf) {
        // A slope in (0, 1] keeps the root real at any gain; at 1 the second term vanishes.
        alpha = (s / 2.0) * sqrt(2.0 + (A + 1.0 / A) * (1.0 / qb - 1.0));
        beta = 2.0 * sqrt(A) * alpha;
    } else if (isBandwidth) {
        // ln 2 / 2
        alpha = s * sinh(0.34657359027997264 * qb * w / s);
    } else {
        alpha = s / (2.0 * qb);
    }

    // A type number outside the enum matches no case and leaves these values, which pass the
    // signal unchanged.
    double rb0 = 1.0, rb1 = 0.0, rb2 = 0.0, ra0 = 1.0, ra1 = 0.0, ra2 = 0.0;
    switch (type) {
        case LowPass:
            rb0 = (1.0 - c) / 2.0;
            rb1 = 1.0 - c;
            rb2 = (1.0 - c) / 2.0;
            ra0 = 1.0 + alpha;
            ra1 = -2.0 * c;
            ra2 = 1.0 - alpha;
            break;
        case HighPass:
            rb0 = (1.0 + c) / 2.0;
            rb1 = -(1.0 + c);
            rb2 = (1.0 + c) / 2.0;
            ra0 = 1.0 + alpha;
            ra1 = -2.0 * c;
            ra2 = 1.0 - alpha;
            break;
        case BandPass:
            rb0 = alpha;
            rb1 = 0.0;
            rb2 = -alpha;
            ra0 = 1.0 + alpha;
            ra1 = -2.0 * c;
            ra2 = 1.0 - alpha;
            break;
        case Notch:
            rb0 = 1.0;
            rb1 = -2.0 * c;
            rb2 = 1.0;
            ra0 = 1.0 + alpha;
            ra1 = -2.0 * c;
            ra2 = 1.0 - alpha;
            break;
        case AllPass:
            // The numerator is the denominator in reverse order, which keeps the magnitude at 1
            // and changes only the phase.
            rb0 = 1.0 - alpha;
            rb1 = -2.0 * c;
            rb2 = 1.0 + alpha;
            ra0 = 1.0 + alpha;
            ra1 = -2.0 * c;
            ra2 = 1.0 - alpha;
            break;
        case Peaking:
            rb0 = 1.0 + alpha * A;
            rb1 = -2.0 * c;
            rb2 = 1.0 - alpha * A;
            ra0 = 1.0 + alpha / A;
            ra1 = -2.0 * c;
            ra2 = 1.0 - alpha / A;
            break;
        case LowShelving:
            rb0 = A * ((A + 1.0) - (A - 1.0) * c + beta);
            rb1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * c);
            rb2 = A * ((A + 1.0) - (A - 1.0) * c - beta);
            ra0 = (A + 1.0) + (A - 1.0) * c + beta;
            ra1 = -2.0 * ((A - 1.0) + (A + 1.0) * c);
            ra2 = (A + 1.0) + (A - 1.0) * c - beta;
            break;
        case HighShelving:
            rb0 = A * ((A + 1.0) + (A - 1.0) * c + beta);
            rb1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c);
            rb2 = A * ((A + 1.0) + (A - 1.0) * c - beta);
            ra0 = (A + 1.0) - (A - 1.0) * c + beta;
            ra1 = 2.0 * ((A - 1.0) - (A + 1.0) * c);
            ra2 = (A + 1.0) - (A - 1.0) * c - beta;
            break;
    }

    // Dividing by ra0 makes the leading feedback coefficient 1, so ProcessSample needs no
    // division.
    b0 = q24::FromDouble(rb0 / ra0);
    b1 = q24::FromDouble(rb1 / ra0);
    b2 = q24::FromDouble(rb2 / ra0);
    // Negated before conversion (unlike FixedBiquad).
    negA1 = q24::FromDouble(-ra1 / ra0);
    negA2 = q24::FromDouble(-ra2 / ra0);
    // The stored outputs came from the old coefficients and would feed back through the new ones.
    x1 = x2 = y1 = y2 = 0;
}
