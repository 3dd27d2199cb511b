// Reading the three published forms of headphone settings, and the target
// curve they describe.
// The host's sources come into this program with the host's build only.
#ifdef FXHOST_PROGRAM

#include <gtest/gtest.h>

#include <cmath>

#include "ImportEq.h"

using namespace fxhost;

namespace {

const char kParametric[] =
    "Preamp: -6.1 dB\n"
    "Filter 1: ON LSC Fc 105 Hz Gain 6.6 dB Q 0.70\n"
    "Filter 2: ON PK Fc 142 Hz Gain -1.7 dB Q 0.18\n"
    "Filter 3: OFF PK Fc 900 Hz Gain 3.0 dB Q 2.00\n"
    "Filter 10: ON HSC Fc 10000 Hz Gain -0.8 dB Q 0.70\n";

// Ten peaking filters at Q 1.41 as text, which EachForm takes as it stands or alters in one or two
// places. preamp is a whole line with its line end, so an empty string drops the preamp without
// leaving a blank line.
std::string FixedBand(const char *preamp = "Preamp: -4.0 dB\n") {
    const char *centres[] = {"31", "62", "125", "250", "500", "1000", "2000", "4000", "8000", "16000"};
    std::string text = preamp;
    // The gain is put together as text: i % 3 - 1 runs -1, 0, 1, so with ".5" behind it the
    // filters get -1.5, 0.5, 1.5 dB and start over at the fourth.
    for (int i = 0; i < 10; ++i)
        text += "Filter " + std::to_string(i + 1) + ": ON PK Fc " + centres[i] + " Hz Gain " +
                std::to_string(i % 3 - 1) + ".5 dB Q 1.41\n";
    return text;
}

}  // namespace

TEST(ImportEqParse, EachForm) {
    // filters counts the ON filters and off the OFF ones, so the parametric text with four filter
    // lines expects 3 and 1. hasPreamp keeps a text without that line apart from one that asks for
    // 0 dB, since preampDb is 0 either way.
    struct Case {
        const char *what;
        std::string text;
        EqForm form;
        bool hasPreamp;
        double preampDb;
        size_t filters, points;
        int off;
    } cases[] = {
        {"parametric with shelves", kParametric, EqForm::Parametric, true, -6.1, 3, 0, 1},
        {"fixed-band at our centres", FixedBand(), EqForm::FixedBand, true, -4.0, 10, 0, 0},
        {"fixed-band with centres written 32 and 63", [] {
             // The blank after the number is part of the search text and of the length 6, so the
             // layout of the line survives. If FixedBand's wording changes, find returns npos and
             // replace throws, so an unaltered text can't slip through.
             std::string t = FixedBand("");
             t.replace(t.find("Fc 31 "), 6, "Fc 32 ");
             t.replace(t.find("Fc 62 "), 6, "Fc 63 ");
             return t;
         }(), EqForm::FixedBand, false, 0, 10, 0, 0},
        {"ten peaking filters elsewhere are parametric", [] {
             std::string t = FixedBand();
             t.replace(t.find("Fc 500 "), 7, "Fc 700 ");
             return t;
         }(), EqForm::Parametric, true, -4.0, 10, 0, 0},
        {"ten at our centres with another Q are parametric", [] {
             // rfind reaches the last filter, so nine filters keep Q 1.41 and a single different
             // one has to change the form, just as a single moved centre does in the case above.
             std::string t = FixedBand();
             t.replace(t.rfind("Q 1.41"), 6, "Q 0.71");
             return t;
         }(), EqForm::Parametric, true, -4.0, 10, 0, 0},
        {"graphic", "GraphicEQ: 20 -6.2; 21 -6.0; 22 -5.9; 20000 1.5", EqForm::Graphic, false, 0, 0, 4, 0},
        {"graphic with a trailing ';', a preamp, CRLF and a byte order mark",
         "\xEF\xBB\xBFPreamp: -2 dB\r\nGraphicEQ: 20 0; 1000 -3;\r\n", EqForm::Graphic, true, -2, 0, 2, 0},
        {"comments, blank lines, lower case, unnumbered filter",
         "# my headphones\n\npreamp: -1.5 db\nfilter: on pk fc 1000 hz gain 2 db q 1\n", EqForm::Parametric, true,
         -1.5, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EqSettings eq;
        std::string error;
        ASSERT_TRUE(ParseEqText(c.text, "h.txt", &eq, &error)) << error;
        EXPECT_EQ(eq.form, c.form);
        EXPECT_EQ(eq.hasPreamp, c.hasPreamp);
        EXPECT_DOUBLE_EQ(eq.preampDb, c.preampDb);
        EXPECT_EQ(eq.filters.size(), c.filters);
        EXPECT_EQ(eq.graphic.size(), c.points);
        EXPECT_EQ(eq.filtersOff, c.off);
    }
}

TEST(ImportEqParse, FilterFieldsAndLines) {
    EqSettings eq;
    std::string error;
    ASSERT_TRUE(ParseEqText(kParametric, "h.txt", &eq, &error)) << error;
    ASSERT_EQ(eq.filters.size(), 3u);
    const EqFilter &shelf = eq.filters[0], &peak = eq.filters[1], &high = eq.filters[2];
    EXPECT_EQ(shelf.type, EqFilterType::LowShelf);
    EXPECT_EQ(peak.type, EqFilterType::Peak);
    EXPECT_EQ(high.type, EqFilterType::HighShelf);
    EXPECT_DOUBLE_EQ(shelf.hz, 105);
    EXPECT_DOUBLE_EQ(peak.gainDb, -1.7);
    EXPECT_DOUBLE_EQ(peak.q, 0.18);
    // line counts the lines of the text from 1 and isn't the number written after Filter: the high
    // shelf is Filter 10 and expects 5.
    EXPECT_EQ(shelf.line, 2);
    EXPECT_EQ(high.line, 5);  // the OFF filter on line 4 is skipped

    ASSERT_TRUE(ParseEqText("GraphicEQ: 20 -6.2; 21.5 -6.0 ;1000 3", "g.txt", &eq, &error)) << error;
    ASSERT_EQ(eq.graphic.size(), 3u);
    EXPECT_DOUBLE_EQ(eq.graphic[1].first, 21.5);
    EXPECT_DOUBLE_EQ(eq.graphic[2].second, 3);
}

TEST(ImportEqParse, RefusesWithTheLine) {
    // where must open the message, while says may stand anywhere in it. Blank lines count, so two
    // line ends before the filter give h.txt:3:. A text with no settings at all has no line to
    // blame, so its where stops after the file name.
    struct Case {
        const char *text;
        const char *where;  // "h.txt:LINE:"
        const char *says;
    } cases[] = {
        {"Preamp: -6 dB\nFilter 1: ON LP Fc 100 Hz Gain 0 dB Q 0.7\n", "h.txt:2:", "filter type LP is not read"},
        {"Filter 1: ON PK Fc 100 Hz Gain 1 dB\n", "h.txt:1:", "missing Q"},
        {"Filter 1: ON PK Fc 100 Gain 1 dB Q 1\n", "h.txt:1:", "needs its unit Hz"},
        {"Filter 1: ON PK Fc abc Hz Gain 1 dB Q 1\n", "h.txt:1:", "Fc needs a number, got \"abc\""},
        {"Filter 1: ON PK Fc 100 Hz Gain nan dB Q 1\n", "h.txt:1:", "Gain needs a number"},
        {"Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 0\n", "h.txt:1:", "Q must be above 0"},
        {"Filter 1: ON PK Fc 0 Hz Gain 1 dB Q 1\n", "h.txt:1:", "Fc must be above 0 Hz"},
        {"Filter 1: ON PK Fc 100 Hz Fc 200 Hz Gain 1 dB Q 1\n", "h.txt:1:", "Fc given twice"},
        {"Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1 Width 3\n", "h.txt:1:", "unexpected \"Width\""},
        {"Filter 1: MAYBE PK Fc 100 Hz Gain 1 dB Q 1\n", "h.txt:1:", "where ON or OFF belongs"},
        {"\n\nFilter 1 ON PK Fc 100 Hz Gain 1 dB Q 1\n", "h.txt:3:", "not an equalizer setting"},
        {"Preamp: -6\n", "h.txt:1:", "expected Preamp: <gain> dB"},
        {"Preamp: -6 dB\nPreamp: -3 dB\n", "h.txt:2:", "a second Preamp line (the first is line 1)"},
        {"Bass: +3 dB\n", "h.txt:1:", "not an equalizer setting"},
        {"GraphicEQ: 20 -6; 30; 40 -5\n", "h.txt:1:", "pair 2 \"30\": expected <Hz> <dB>"},
        {"GraphicEQ: 20 -6; 30 -5; 25 -4\n", "h.txt:1:", "frequencies must rise (25 Hz after 30 Hz)"},
        {"GraphicEQ: 0 -6; 30 -5\n", "h.txt:1:", "above 0 Hz"},
        {"GraphicEQ: ;\n", "h.txt:1:", "no frequency and gain pairs"},
        {"GraphicEQ: 20 1\nGraphicEQ: 20 2\n", "h.txt:2:", "a second GraphicEQ line"},
        {"Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\nGraphicEQ: 20 1\n", "h.txt:2:", "a file holds one form"},
        {"GraphicEQ: 20 1\nFilter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\n", "h.txt:2:", "a file holds one form"},
        {"# nothing here\nPreamp: -3 dB\n", "h.txt:", "no equalizer settings"},
        // Absurd gains are refused, not fitted into a flat preset.
        {"Preamp: -3 dB\nFilter 1: ON PK Fc 100 Hz Gain 1000 dB Q 1\n", "h.txt:2:", "Gain 1000 dB is beyond +-60 dB"},
        {"Filter 1: ON PK Fc 100 Hz Gain -1000 dB Q 1\n", "h.txt:1:", "beyond +-60 dB"},
        {"\nFilter 1: ON LSC Fc 100 Hz Gain 1e308 dB Q 1\n", "h.txt:2:", "beyond +-60 dB"},
        {"Preamp: -1e308 dB\n", "h.txt:1:", "Preamp -1e+308 dB is beyond"},
        {"\nGraphicEQ: 20 -6; 30 999\n", "h.txt:2:", "pair 2: 999 dB is beyond +-60 dB"},
        {"", "h.txt:", "no equalizer settings"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EqSettings eq;
        std::string error;
        EXPECT_FALSE(ParseEqText(c.text, "h.txt", &eq, &error));
        // rfind with position 0 can match at the start only, which makes this a starts-with test:
        // 0 for a match, npos otherwise.
        EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(ImportEqParse, MissingFileNamesIt) {
    EqSettings eq;
    std::string error;
    EXPECT_FALSE(ParseEqFile("/nonexistent/h.txt", &eq, &error));
    EXPECT_NE(error.find("/nonexistent/h.txt"), std::string::npos) << error;
}

TEST(ImportEqTarget, CookbookFilters) {
    // Gains the designs are known for: a peak has its gain at Fc and none far
    // away; a shelf has half its gain (in dB) at Fc and all of it far inside.
    struct Case {
        // FilterDb is asked for the gain at the frequency at. At Fc the design gives the value
        // exactly, hence 1e-9; further out the curve only nears its end value, so those rows allow
        // 0.01 to 0.1 dB. A low shelf of 6.6 dB reads 3.3 at 105 Hz and comes within 0.05 of 6.6
        // at 10 Hz.
        EqFilterType type;
        double fc, gain, q, at, expectDb, tolerance;
    } cases[] = {
        {EqFilterType::Peak, 1000, 6, 1.41, 1000, 6, 1e-9},
        {EqFilterType::Peak, 1000, -9, 4, 1000, -9, 1e-9},
        {EqFilterType::Peak, 1000, 6, 1.41, 30, 0, 0.01},
        {EqFilterType::LowShelf, 105, 6.6, 0.7, 105, 3.3, 1e-9},
        {EqFilterType::LowShelf, 105, 6.6, 0.7, 10, 6.6, 0.05},
        {EqFilterType::LowShelf, 105, 6.6, 0.7, 5000, 0, 0.01},
        {EqFilterType::HighShelf, 10000, -0.8, 0.7, 10000, -0.4, 1e-9},
        {EqFilterType::HighShelf, 3000, -4, 0.7, 20000, -4, 0.1},
        {EqFilterType::HighShelf, 3000, -4, 0.7, 100, 0, 0.01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.type) << " Fc " << c.fc << " at " << c.at);
        EqFilter f;
        f.type = c.type;
        f.hz = c.fc;
        f.gainDb = c.gain;
        f.q = c.q;
        EXPECT_NEAR(FilterDb(f, c.at, 44100), c.expectDb, c.tolerance);
    }
}

TEST(ImportEqTarget, PreampFiltersAndGraphicPoints) {
    EqSettings eq;
    std::string error;
    // Two filters share one frequency to show that gains add in dB: at 1000 Hz both are at their
    // peak, so the curve reads -3 + 4 + 2 = 3 dB.
    ASSERT_TRUE(ParseEqText("Preamp: -3 dB\nFilter 1: ON PK Fc 1000 Hz Gain 4 dB Q 1.41\n"
                            "Filter 2: ON PK Fc 1000 Hz Gain 2 dB Q 1.41\n",
                            "p.txt", &eq, &error));
    std::vector<double> db;
    ASSERT_TRUE(TargetCurve(eq, "p.txt", 44100, {1000}, &db, &error)) << error;
    EXPECT_NEAR(db[0], -3 + 4 + 2, 1e-9);

    // Straight lines in dB over log frequency, ends held.
    ASSERT_TRUE(ParseEqText("Preamp: -1 dB\nGraphicEQ: 100 0; 400 -6; 1000 2", "g.txt", &eq, &error));
    ASSERT_TRUE(TargetCurve(eq, "g.txt", 44100, {20, 100, 200, 400, 1000, 20000}, &db, &error)) << error;
    // 200 Hz is one of the two octaves from 100 to 400 Hz, so it goes half of the way to -6, which
    // is -3, and -4 with the preamp. Lines over plain frequency would give -3 there. The end
    // values 0 and 2 hold outside the points, giving -1 and 1.
    const double expected[] = {-1, -1, -4, -7, 1, 1};
    for (size_t i = 0; i < db.size(); ++i) EXPECT_NEAR(db[i], expected[i], 1e-9) << i;
}

TEST(ImportEqTarget, FilterAboveHalfTheRateNamesItsLine) {
    EqSettings eq;
    std::string error;
    ASSERT_TRUE(ParseEqText("Preamp: 0 dB\n\nFilter 1: ON PK Fc 23000 Hz Gain 1 dB Q 1\n", "h.txt", &eq, &error));
    std::vector<double> db;
    EXPECT_FALSE(TargetCurve(eq, "h.txt", 44100, {1000}, &db, &error));
    EXPECT_EQ(error.rfind("h.txt:3:", 0), 0u) << error;
    EXPECT_TRUE(TargetCurve(eq, "h.txt", 48000, {1000}, &db, &error)) << error;
}

TEST(ImportEqTarget, LogGridEnds) {
    const std::vector<double> hz = LogGrid(20, 20000, 48);
    ASSERT_GE(hz.size(), 2u);
    EXPECT_DOUBLE_EQ(hz.front(), 20);
    EXPECT_DOUBLE_EQ(hz.back(), 20000);
    EXPECT_EQ(hz.size(), 480u);  // 478.4 steps rounded up, and the first point
    for (size_t i = 1; i < hz.size(); ++i) EXPECT_GT(hz[i], hz[i - 1]);
}

TEST(ImportEqParse, ShippedExample) {
    EqSettings eq;
    std::string error;
    // This reads the example in the source tree, so a change to its form or to its number of ON
    // filters has to be matched here.
    ASSERT_TRUE(ParseEqFile(std::string(DQX_SOURCE_DIR) + "/examples/headphones-parametric.txt", &eq, &error)) << error;
    EXPECT_EQ(eq.form, EqForm::Parametric);
    EXPECT_EQ(eq.filters.size(), 5u);
}

#else

#include <gtest/gtest.h>

// Without the host the tests above aren't compiled. One skipped test takes their place, so the
// program says why it checks nothing.
TEST(ImportEq, NeedsTheHost) { GTEST_SKIP() << "fxhost is not part of this build (DQX_BUILD_TOOLS=OFF)"; }

#endif  // FXHOST_PROGRAM
