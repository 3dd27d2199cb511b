// import-eq end to end: the command run as the host runs it, its preset read
// back by the host, and the preset's response measured by the host's own
// stepped tones through the library.
#ifdef FXHOST_PROGRAM

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "ImportEq.h"
#include "Preset.h"
#include "../FxhostRun.h"

using namespace fxhost;

namespace {

// Calls the import command as a function in a forked child, and uses the inherited Run where the
// whole program is needed.
class ImportEqCommand : public fxhosttest::HostTest {
protected:
    // The command in a child process: it points stderr at its log capture,
    // which must not outlive it.
    fxhosttest::RunResult Import(const std::vector<std::string> &args) {
        return RunChild([&] {
            // Set inside the child, so the variable does not reach the test process or later
            // tests.
            setenv("DQX_LIBRARY", DQX_LIBRARY_PATH, 1);
            // argv needs writable characters, which the const arguments cannot give. The list
            // starts with the first real argument, with no program name in front.
            std::vector<std::string> copy = args;
            std::vector<char *> argv;
            for (std::string &a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            return RunImportEq(static_cast<int>(copy.size()), argv.data());
        });
    }

    // Tab-separated curves as the host writes them: frequency, then one column per curve.
    static std::map<long, std::vector<double>> Curves(const std::string &path) {
        std::map<long, std::vector<double>> rows;
        std::istringstream in(fxhosttest::ReadFile(path));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            double hz = 0, v = 0;
            fields >> hz;
            std::vector<double> values;
            while (fields >> v) values.push_back(v);
            // Rounding to a whole number lets rows from two files be matched by key even if they
            // print a different number of decimals: 20 Hz becomes 200.
            rows[lround(hz * 10)] = values;  // keyed by tenths of a Hz
        }
        return rows;
    }
};

const char kSettings[] =
    "Preamp: -6.1 dB\n"
    "Filter 1: ON LSC Fc 105 Hz Gain 6.6 dB Q 0.70\n"
    "Filter 2: ON PK Fc 142 Hz Gain -1.7 dB Q 0.18\n"
    "Filter 3: ON PK Fc 2400 Hz Gain 4.0 dB Q 1.20\n"
    "Filter 4: ON HSC Fc 10000 Hz Gain -0.8 dB Q 0.70\n";

}  // namespace

// Follows one settings file the whole way: import it, load the resulting preset with the host's
// own reader, then measure that preset through the library and compare it with the curve the
// import reported.
TEST_F(ImportEqCommand, PresetLoadsAndPlaysAsReported) {
    WriteText("phones.txt", kSettings);
    const fxhosttest::RunResult r = Import({Path("phones.txt"), "-o", Path("phones.json"), "--plot",
                                            Path("phones.png"), "--data", Path("fit.tsv")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("parametric settings, 4 filters, preamp -6.1 dB"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("20 Hz - 20 kHz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("10.2 kHz - 20 kHz"), std::string::npos) << r.out;
    EXPECT_EQ(access(Path("phones.png").c_str(), F_OK), 0);

    // The host reads it back: headphone mode, equalizer on, ten levels.
    Preset preset;
    std::string error;
    ASSERT_TRUE(LoadPreset(Path("phones.json"), &preset, &error)) << error;
    EXPECT_EQ(preset.name, "phones (imported)");
    // Mode, equalizer switch and ten bands, in this order; the checks below index by position.
    ASSERT_EQ(preset.settings.size(), 12u);
    EXPECT_EQ(preset.settings[0].name, "mode");
    EXPECT_EQ(preset.settings[0].words, std::vector<int32_t>{1});
    EXPECT_EQ(preset.settings[1].words, std::vector<int32_t>{1});
    for (int j = 0; j < kEqBands; ++j) {
        const Setting &s = preset.settings[2 + j];
        EXPECT_EQ(s.name, "headphone.eq.band." + std::to_string(j));
        ASSERT_EQ(s.words.size(), 2u);
        // A band setting carries its index first and then the level, the same two words that the
        // params command prints.
        EXPECT_EQ(s.words[0], j);
        // The level must lie strictly between -60 and 30 dB.
        EXPECT_GT(s.words[1], -6000) << "hundredths of a dB";
        EXPECT_LT(s.words[1], 3000);
    }

    // Stepped tones through the library with that preset: the same response
    // as the import reported, where the response carries the sound.
    const fxhosttest::RunResult measured =
        Run({"response", "--preset", Path("phones.json"), "--output", Path("measured.png"), "--data",
             Path("measured.tsv"), "--quiet"});
    ASSERT_EQ(measured.exitCode, 0) << measured.err;
    const auto fit = Curves(Path("fit.tsv")), tones = Curves(Path("measured.tsv"));
    int compared = 0;
    double worst = 0;
    for (const auto &[key, values] : tones) {
        auto it = fit.find(key);
        // Twelve tones per octave fall on every fourth point of a grid with 48, and a tone whose
        // rounded frequency has no row is left out.
        if (it == fit.end()) continue;  // tones every 1/12 octave, the fit's grid every 1/48
        ASSERT_EQ(it->second.size(), 2u);
        // The second column of the fit's data is the response the import says it reached.
        const double achieved = it->second[1];
        // Below 50 Hz the tones' own reading strays from the band design by up
        // to 0.08 dB; the fit's measurement keeps within 0.02 dB of it there.
        const double tolerance = key < 500 ? 0.12 : 0.05;
        for (double channel : values) {
            EXPECT_NEAR(channel, achieved, tolerance) << key / 10.0 << " Hz";
            worst = std::max(worst, std::fabs(channel - achieved));
        }
        ++compared;
    }
    printf("measured against reported: %d tones, worst difference %.3f dB\n", compared, worst);
    // From 20 Hz to 20 kHz there are just under ten octaves, about 120 tones. Without this count
    // the test would pass with nothing compared if the keys stopped matching.
    EXPECT_GE(compared, 110);
}

// Covers the two forms that the test above does not. The fixed-band text uses the same Filter
// lines as kSettings, but with ten peaks about an octave apart and one shared Q, and must be
// recognised as its own form.
TEST_F(ImportEqCommand, EachFormFromAFile) {
    struct Case {
        const char *file, *text, *says;
    } cases[] = {
        {"fixed.txt",
         "Preamp: -3 dB\nFilter 1: ON PK Fc 31 Hz Gain 3 dB Q 1.41\nFilter 2: ON PK Fc 62 Hz Gain 2 dB Q 1.41\n"
         "Filter 3: ON PK Fc 125 Hz Gain 1 dB Q 1.41\nFilter 4: ON PK Fc 250 Hz Gain 0 dB Q 1.41\n"
         "Filter 5: ON PK Fc 500 Hz Gain 0 dB Q 1.41\nFilter 6: ON PK Fc 1000 Hz Gain 0 dB Q 1.41\n"
         "Filter 7: ON PK Fc 2000 Hz Gain 1 dB Q 1.41\nFilter 8: ON PK Fc 4000 Hz Gain 2 dB Q 1.41\n"
         "Filter 9: ON PK Fc 8000 Hz Gain 0 dB Q 1.41\nFilter 10: ON PK Fc 16000 Hz Gain -1 dB Q 1.41\n",
         "fixed-band settings, 10 filters"},
        {"graphic.txt", "GraphicEQ: 20 -3; 100 -1; 1000 -4; 5000 -2; 20000 -6", "graphic settings, 5 points"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        WriteText(c.file, c.text);
        // Uses the long option with its value joined by "=", where the first test uses -o. --name
        // replaces the default name, which is made from the file name.
        const fxhosttest::RunResult r = Import({Path(c.file), "--output=" + Path("out.json"), "--name", "Mine"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        Preset preset;
        std::string error;
        ASSERT_TRUE(LoadPreset(Path("out.json"), &preset, &error)) << error;
        EXPECT_EQ(preset.name, "Mine");
        // The description has to keep the name of the source file, as the chosen name no longer
        // shows it.
        EXPECT_NE(preset.description.find(c.file), std::string::npos) << preset.description;
    }
}

TEST_F(ImportEqCommand, MistakesAndErrors) {
    WriteText("good.txt", kSettings);
    WriteText("bad.txt", "Preamp: -6 dB\nFilter 1: ON PK Fc 100 Hz Gain 2 dB Q 1\nFilter 2: ON BP Fc 1 Hz\n");
    // Exit code 2 stands for a wrong command line, and 1 for a settings file, library or output
    // folder that cannot be used.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char *says;
    } cases[] = {
        {{Path("good.txt")}, 2, "needs -o PRESET.json"},
        {{"-o", Path("p.json")}, 2, "needs a settings file"},
        {{Path("good.txt"), Path("good.txt"), "-o", Path("p.json")}, 2, "takes one settings file"},
        {{Path("good.txt"), "-o", Path("p.json"), "--rate", "22050"}, 2, "--rate takes a whole number from 44100"},
        {{Path("good.txt"), "-o", Path("p.json"), "--colour"}, 2, "unknown option --colour"},
        {{Path("good.txt"), "-o"}, 2, "-o needs a value"},
        {{Path("bad.txt"), "-o", Path("p.json")}, 1, "bad.txt:3: Filter 2: filter type BP is not read"},
        {{Path("none.txt"), "-o", Path("p.json")}, 1, "none.txt: cannot open"},
        {{Path("good.txt"), "-o", Path("good.txt")}, 1, "would replace the settings file"},
        {{Path("good.txt"), "-o", Path("p.json"), "--library", Path("nothing.so")}, 1, "effect library not found"},
        {{Path("good.txt"), "-o", Path("no/such/folder/p.json")}, 1, "cannot write into"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        const fxhosttest::RunResult r = Import(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The cases share one folder, so a preset written by one of them would fail the later ones
        // too.
        EXPECT_EQ(access(Path("p.json").c_str(), F_OK), -1) << "no preset after a failure";
    }
    // One case names good.txt as its own output. The digest of a new file with the same text shows
    // that the settings are still as written.
    EXPECT_EQ(fxhosttest::FileDigest(Path("good.txt")), [&] {
        WriteText("copy.txt", kSettings);
        return fxhosttest::FileDigest(Path("copy.txt"));
    }());
}

// Help is asked for without a settings file or output, which would otherwise be a usage mistake;
// it must exit with 0 and print to standard output.
TEST_F(ImportEqCommand, HelpNamesTheForms) {
    const fxhosttest::RunResult r = Import({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char *word : {"Preamp:", "LSC", "HSC", "GraphicEQ:", "--plot", "-o, --output"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

#endif  // FXHOST_PROGRAM
