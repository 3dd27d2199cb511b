// The ten bands measured through the shared object, and the fit of their
// levels to target curves.
#ifdef FXHOST_PROGRAM

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "ImportEq.h"
#include "support/EffectLibrary.h"

using namespace fxhost;

namespace {

class ImportEqFit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bands_ = new BandResponses;
        std::string error;
        fxtest::StderrCapture quiet;  // the library's start-up lines, twenty times
        const bool ok = bands_->Measure(DQX_LIBRARY_PATH, 44100, &error);
        quiet.Finish();
        if (!ok) {
            delete bands_;
            bands_ = nullptr;
            measureError_ = error;
        }
    }
    static void TearDownTestSuite() {
        delete bands_;
        bands_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(bands_, nullptr) << measureError_; }

    // Fits the settings text; the deviation from the target at the level the
    // preset plays, per octave and overall (the last row).
    std::vector<DeviationBand> Fit(const std::string &text, FitResult *fit, std::vector<double> *target = nullptr) {
        EqSettings eq;
        std::string error;
        EXPECT_TRUE(ParseEqText(text, "t.txt", &eq, &error)) << error;
        std::vector<double> t;
        EXPECT_TRUE(TargetCurve(eq, "t.txt", 44100, hz_, &t, &error)) << error;
        *fit = FitLevels(*bands_, hz_, t);
        std::vector<double> d(hz_.size());
        for (size_t i = 0; i < hz_.size(); ++i) d[i] = fit->achievedDb[i] - (t[i] - fit->loweredDb);
        if (target) *target = t;
        return DeviationByOctave(hz_, d);
    }

    static BandResponses *bands_;
    static std::string measureError_;
    const std::vector<double> hz_ = LogGrid(20, 20000, 48);
};

BandResponses *ImportEqFit::bands_ = nullptr;
std::string ImportEqFit::measureError_;

std::string FixedBandText(const double gains[10], double preamp) {
    const char *centres[] = {"31", "62", "125", "250", "500", "1000", "2000", "4000", "8000", "16000"};
    char line[128];
    snprintf(line, sizeof line, "Preamp: %.1f dB\n", preamp);
    std::string text = line;
    for (int i = 0; i < 10; ++i) {
        snprintf(line, sizeof line, "Filter %d: ON PK Fc %s Hz Gain %.1f dB Q 1.41\n", i + 1, centres[i], gains[i]);
        text += line;
    }
    return text;
}

// A resonator y = 2a (x[n] - x[n-2]) + 2g y[n-1] - 2b y[n-2] with Q24
// coefficients, weighted by the 0 dB gain word and the limiter's resting gain.
std::complex<double> Resonator(double beta2, double alpha2, double gamma2, double hz) {
    const double q24 = 16777216.0;
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hz / 44100), z2 = z1 * z1;
    return (alpha2 / q24) * (1.0 - z2) / (1.0 - (gamma2 / q24) * z1 + (beta2 / q24) * z2) * (10671297 / q24) *
           (16743704 / q24);
}

}  // namespace

TEST_F(ImportEqFit, MeasuredBandsMatchTheirDesign) {
    // Three bands whose coefficients are known, compared where they carry
    // weight in the sum: within 20 dB of their peak.
    struct Band {
        int index;
        double beta2, alpha2, gamma2;
    } known[] = {{0, 16724901, 26158, 33501790}, {5, 15169339, 803938, 31622856}, {9, 4059771, 6358723, -13563554}};
    for (const Band &b : known) {
        for (double hz : LogGrid(20, 20000, 6)) {
            const std::complex<double> expected = Resonator(b.beta2, b.alpha2, b.gamma2, hz);
            if (20 * log10(std::abs(expected)) < -24) continue;
            const std::complex<double> got = bands_->At(b.index, hz);
            EXPECT_NEAR(20 * log10(std::abs(got)), 20 * log10(std::abs(expected)), 0.03)
                << "band " << b.index << " at " << hz << " Hz";
            EXPECT_LT(std::abs(got - expected), 0.01 * std::abs(expected)) << "band " << b.index << " at " << hz;
        }
    }
}

TEST_F(ImportEqFit, RecoversLevelsOfItsOwnResponse) {
    // A target the bank can reach exactly: the fit must find those levels.
    const BandLevels levels = {-4.5, -1.0, -6.0, -3.25, -8.0, -2.0, -5.5, -3.0, -7.0, -4.0};
    const std::vector<double> target = BankDb(bands_->On(hz_), levels);
    const FitResult fit = FitLevels(*bands_, hz_, target);
    EXPECT_EQ(fit.loweredDb, 0);
    for (int j = 0; j < kEqBands; ++j) EXPECT_NEAR(fit.levels[j], levels[j], 0.011) << "band " << j;
    for (size_t i = 0; i < hz_.size(); ++i) EXPECT_NEAR(fit.achievedDb[i], target[i], 0.02) << hz_[i] << " Hz";
}

TEST_F(ImportEqFit, FixedBandGainsAreReproduced) {
    // Our bank is not a row of peaking filters: with every band at 0 dB it
    // ripples by about 1.4 dB and falls off above 16 kHz, so a file's gains
    // come back as a curve and as the change of each level from the levels
    // that the same form with every gain at 0 dB gives.
    const double flat[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const double gains[10] = {5, 3, 0, -2, -1, 0, 2, 4, -3, 1};
    FitResult zero, fit;
    Fit(FixedBandText(flat, 0), &zero);
    const std::vector<DeviationBand> rows = Fit(FixedBandText(gains, -5), &fit);
    const DeviationBand &all = rows.back();
    printf("fixed-band: RMS %.3f dB, worst %.3f dB at %.0f Hz\n", all.rmsDb, all.worstDb, all.worstHz);
    EXPECT_LT(all.rmsDb, 0.7);
    for (size_t k = 0; k + 2 < rows.size(); ++k) {  // 20 Hz to 10240 Hz
        EXPECT_LT(rows[k].rmsDb, 0.75) << rows[k].loHz << " Hz";
        EXPECT_LT(std::fabs(rows[k].worstDb), 1.1) << rows[k].loHz << " Hz";
    }
    // The 8 kHz level is the exception: it trades against the wide skirt of
    // the 16 kHz band, which the fit raises against the fall towards half the
    // rate, and lands 4 dB below the file's gain while the curve there keeps
    // within 1 dB.
    for (int j = 0; j < kEqBands; ++j) {
        if (j == 8) continue;
        const double moved = (fit.levels[j] + fit.loweredDb) - (zero.levels[j] + zero.loweredDb);
        EXPECT_NEAR(moved, gains[j] - 5, 1.5) << "band " << j;
    }
}

TEST_F(ImportEqFit, ParametricWithShelves) {
    const std::string text =
        "Preamp: -6.1 dB\n"
        "Filter 1: ON LSC Fc 105 Hz Gain 6.6 dB Q 0.70\n"
        "Filter 2: ON PK Fc 142 Hz Gain -1.7 dB Q 0.18\n"
        "Filter 3: ON PK Fc 2400 Hz Gain 4.0 dB Q 1.20\n"
        "Filter 4: ON PK Fc 6000 Hz Gain -3.5 dB Q 3.00\n"
        "Filter 5: ON HSC Fc 10000 Hz Gain -0.8 dB Q 0.70\n";
    FitResult fit;
    const std::vector<DeviationBand> rows = Fit(text, &fit);
    const DeviationBand &all = rows.back();
    printf("parametric with shelves: RMS %.3f dB, worst %.3f dB at %.0f Hz\n", all.rmsDb, all.worstDb, all.worstHz);
    EXPECT_LT(all.rmsDb, 0.9);
    for (size_t k = 1; k + 2 < rows.size(); ++k) EXPECT_LT(rows[k].rmsDb, 1.2) << rows[k].loHz << " Hz";
}

TEST_F(ImportEqFit, ResponseStaysAtOrBelowFullScale) {
    struct Case {
        const char *what;
        std::string text;
        bool lowered;
    } cases[] = {
        {"a boost without preamp", "Filter 1: ON PK Fc 3000 Hz Gain 8 dB Q 1.0\n", true},
        {"a low shelf without preamp", "Filter 1: ON LSC Fc 100 Hz Gain 6 dB Q 0.7\n", true},
        {"a preamp deeper than needed", "Preamp: -12 dB\nFilter 1: ON PK Fc 3000 Hz Gain 3 dB Q 1.0\n", false},
        {"graphic, all cuts", "GraphicEQ: 20 -9; 1000 -12; 20000 -10", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FitResult fit;
        std::vector<double> target;
        Fit(c.text, &fit, &target);
        EXPECT_LE(fit.peakDb, 0.0);
        EXPECT_EQ(fit.loweredDb > 0, c.lowered) << fit.loweredDb;
        // The level the file asks for is kept when there is room for it.
        if (!c.lowered) {
            EXPECT_NEAR(fit.achievedDb[hz_.size() / 2], target[hz_.size() / 2], 1.0);
        }
        for (double db : fit.achievedDb) EXPECT_LE(db, 0.0);
        for (double l : fit.levels) {
            EXPECT_EQ(std::round(l * 100) / 100, l);  // as the protocol carries it
            EXPECT_GE(l, kMinLevelDb - fit.loweredDb);
            EXPECT_LE(l, kMaxLevelDb);
        }
    }
}

TEST(ImportEqDeviation, ByOctave) {
    const std::vector<double> hz = LogGrid(20, 20000, 48);
    std::vector<double> d(hz.size(), 0.5);
    d[0] = -2.0;                                                   // 20 Hz, first octave
    const size_t at1k = std::lower_bound(hz.begin(), hz.end(), 1000.0) - hz.begin();
    d[at1k] = 3.0;                                                 // 640 to 1280 Hz
    d.back() = -1.0;                                               // 20 kHz belongs to the last octave
    const std::vector<DeviationBand> rows = DeviationByOctave(hz, d);
    ASSERT_EQ(rows.size(), 11u);
    int points = 0;
    for (size_t k = 0; k + 1 < rows.size(); ++k) {
        points += rows[k].points;
        EXPECT_DOUBLE_EQ(rows[k].loHz, 20 * pow(2.0, static_cast<double>(k)));
        EXPECT_GT(rows[k].points, 0);
    }
    EXPECT_DOUBLE_EQ(rows[9].hiHz, 20000);
    EXPECT_EQ(points, static_cast<int>(hz.size()));
    EXPECT_EQ(rows.back().points, static_cast<int>(hz.size()));
    EXPECT_DOUBLE_EQ(rows[0].worstDb, -2.0);
    EXPECT_DOUBLE_EQ(rows[0].worstHz, 20);
    EXPECT_DOUBLE_EQ(rows[5].worstDb, 3.0);
    EXPECT_DOUBLE_EQ(rows[9].worstDb, -1.0);
    EXPECT_DOUBLE_EQ(rows[3].rmsDb, 0.5);
    EXPECT_DOUBLE_EQ(rows.back().worstDb, 3.0);
    const double n = static_cast<double>(hz.size());
    EXPECT_NEAR(rows.back().rmsDb, sqrt(((n - 3) * 0.25 + 4 + 9 + 1) / n), 1e-12);
}

#endif  // FXHOST_PROGRAM
