// What settings mean and what the host says about them: numbers in the unit,
// ranges, notes for settings that do nothing, kernels judged by the library's
// state, hostile presets and kernel files, the command-line surface.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include <sndfile.h>

#include "FxhostRun.h"

namespace fxhosttest {
namespace {

// Drives the fxhost program from outside: the tests write small sound files, presets and kernels,
// run the program on them, and judge it by exit code, error text and the samples it writes.
// SettingsTest supplies each test with a stereo input, Process adds options to a run over that
// input, and Output reads a result back for comparison. Many tests walk a table of cases, so one
// body applies the same checks to every row. The terminal test starts the program itself, because
// it needs a pseudo-terminal of known width. The rate matters too: below 44100 Hz the equalizer
// and speaker correction do not run.
constexpr int kRate = 44100;

// Counts newline characters, so a last line without one is not counted. A check for exactly 1
// therefore also demands that the message ends its line.
int CountLines(const std::string &text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// A few seconds of a chord, loud enough to show every module.
std::vector<short> Music(int frames) {
    // Two shorts per frame, left then right; the right channel is the left at 0.8, so swapped
    // channels would show.
    std::vector<short> s(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The amplitudes add up to 0.45, so a sample stays within about 14745 and the cast to
        // short cannot overflow.
        const double v = 0.2 * sin(2 * M_PI * 110 * t) + 0.15 * sin(2 * M_PI * 1000 * t) + 0.1 * sin(2 * M_PI * 7000 * t);
        s[2 * i] = static_cast<short>(lrint(v * 32767));
        s[2 * i + 1] = static_cast<short>(lrint(v * 0.8 * 32767));
    }
    return s;
}

// A 16-bit FLAC whose header gives the length as unknown (0) or as the count asked for.
void WriteFlacWithLength(const std::string &path, int channels, const std::vector<short> &samples, uint64_t claimed) {
    // The encoder first writes a valid file with the true length. Only the header count is changed
    // afterwards, so the audio frames stay whole and decodable.
    WriteWav(path, kRate, channels, samples, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // "fLaC", the block header, then STREAMINFO: the 36-bit total starts in the
    // low half of its byte 13, file offset 21.
    unsigned char b[5];
    // 4 bytes of marker, 4 of block header and 13 of STREAMINFO make 21.
    f.seekg(21);
    f.read(reinterpret_cast<char *>(b), 5);
    // The high half of this byte belongs to the bits-per-sample field and must survive. The low
    // half takes bits 32 to 35 of the count: 2^35 gives 8 here and zeros in the next four bytes.
    b[0] = static_cast<unsigned char>((b[0] & 0xF0) | ((claimed >> 32) & 0x0F));
    // The rest is big-endian, highest byte first: 150000000 is 0x08F0D180 and goes in as 08 F0 D1
    // 80.
    for (int i = 1; i < 5; ++i) b[i] = static_cast<unsigned char>(claimed >> (8 * (4 - i)));
    // The read moved the position on by five bytes, and a file stream needs a seek between reading
    // and writing.
    f.seekp(21);
    f.write(reinterpret_cast<const char *>(b), 5);
}

// Fixture that gives each test one second of stereo music as in.wav, plus short ways to process it
// and read the result.
class SettingsTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it has to be checked
        // here before any more work is done.
        if (IsSkipped()) return;
        WriteWav(Path("in.wav"), kRate, 2, Music(kRate));
    }
    // A failed read is recorded but does not stop the test, so callers check sizes before they
    // index into the result.
    std::vector<short> Output(const std::string &name) {
        int rate = 0, ch = 0;
        std::vector<short> s;
        EXPECT_TRUE(ReadWav(Path(name), &rate, &ch, &s)) << name;
        return s;
    }
    // Puts the extra options after the input and output paths and hands back the result unjudged,
    // since some callers expect failure.
    RunResult Process(std::vector<std::string> extra, const std::string &out = "out.wav") {
        std::vector<std::string> args = {"process", Path("in.wav"), Path(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return Run(args);
    }
};

// ---- numbers ----

TEST_F(SettingsTest, NumbersMeanTheUnitWhateverTheirNotation) {
    // What a JSON tool does to the shipped preset: 3.0 becomes 3.
    std::string text = ReadFile(SourceDir() + "/presets/headphone-balanced.json");
    // Drops ".0" only between a digit and a comma or line end: "3.0," becomes "3,", while "0.05"
    // stays because a 5 follows. The second group puts the comma or newline back.
    text = std::regex_replace(text, std::regex("(\\d)\\.0([,\\n])"), "$1$2");
    ASSERT_EQ(text.find(".0,"), std::string::npos);
    WriteText("rewritten.json", text);
    ASSERT_EQ(Process({"--quiet", "--preset", SourceDir() + "/presets/headphone-balanced.json"}, "a.wav").exitCode, 0);
    ASSERT_EQ(Process({"--quiet", "--preset", Path("rewritten.json")}, "b.wav").exitCode, 0);
    // Digests compare whole files, so even one sample differing by one step fails.
    EXPECT_EQ(FileDigest(Path("a.wav")), FileDigest(Path("b.wav"))) << "3 and 3.0 sound different";
    // On the command line: 6, 6.0 and the word raw:600 are one setting.
    const char *forms[] = {"6", "6.0", "raw:600"};
    std::string first;
    for (const char *v : forms) {
        // mode=1 is needed here: in mode 0 audio passes through untouched, and the three forms
        // would agree whatever the band value meant.
        RunResult r = Process({"--quiet", "--set", "mode=1", "--set", "headphone.eq.enable=1", "--set",
                               std::string("headphone.eq.band.2=") + v, "--set", "headphone.master.volume=0.5"},
                              "c.wav");
        ASSERT_EQ(r.exitCode, 0) << v << ": " << r.err;
        // The first form sets the reference and the later ones must match it. c.wav is reused, so
        // its digest is taken right after each run.
        if (first.empty()) first = FileDigest(Path("c.wav"));
        EXPECT_EQ(FileDigest(Path("c.wav")), first) << v;
    }
}

TEST_F(SettingsTest, ValuesOutsideTheRangeNeedAnExplicitForm) {
    WriteText("loud.json", "{\n  \"settings\": {\n    \"mode\": 1,\n    \"headphone.master.volume\": 100\n  }\n}\n");
    WriteText("raw.json", "{\"settings\": {\"mode\": 1, \"headphone.master.volume\": \"raw:100\"}}");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char *says;
    };
    // The plain 100 is refused, then accepted once through the option and once through the raw:
    // form. The text to look for is left empty where the run must succeed, as it is not checked
    // there.
    const Case cases[] = {
        {{"--preset", Path("loud.json")}, 1, "loud.json:4: headphone.master.volume: 100 is outside 0..4 linear"},
        {{"--preset", Path("loud.json"), "--allow-out-of-range"}, 0, ""},
        {{"--preset", Path("raw.json")}, 0, ""},
        {{"--set", "mode=1", "--set", "headphone.reverb.room_size=2"}, 1, "--set headphone.reverb.room_size: 2 is outside 0..1"},
        {{"--set", "mode=1", "--set", "headphone.reverb.room_size=raw:200"}, 0, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--quiet");
        RunResult r = Process(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[1] << ": " << r.err;
        if (c.exitCode != 0) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            // Exactly one line: the error must not be followed by usage text or by a second
            // complaint.
            EXPECT_EQ(CountLines(r.err), 1) << r.err;
        }
    }
}

// ---- settings that do nothing ----

TEST_F(SettingsTest, SettingsThatDoNothingGetANote) {
    // Music computes its tones for 44100 Hz, so they sound lower at this rate. That does no harm,
    // as only the notes are checked and they depend on the rate in the header.
    WriteWav(Path("slow.wav"), 32000, 2, Music(8000));
    WriteWav(Path("mono.wav"), kRate, 1, std::vector<short>(8000, 500));
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *note;  // empty: no note at all
    };
    const std::string in = Path("in.wav");
    // Order matters in the rows that set both families: the note must name the setting sent last,
    // here speaker.eq.band.3. In the tail row, full room size and wet level leave the reverb
    // sounding well past 0.05 s, which is only 2205 frames.
    const Case cases[] = {
        {"mode never set", {"process", in, Path("o.wav"), "--set", "headphone.eq.enable=1"},
         "mode 0 passes audio through untouched, so 1 setting(s) do nothing"},
        {"a mode the effect ignores", {"process", in, Path("o.wav"), "--set", "mode=raw:3"},
         "mode 3 is ignored by the effect"},
        {"equalizer below 44100 Hz",
         {"process", Path("slow.wav"), Path("o.wav"), "--set", "mode=1", "--set", "headphone.eq.enable=1"},
         "the equalizer does not run below 44100 Hz (the audio is 32000 Hz)"},
        {"speaker correction below 44100 Hz",
         {"process", Path("slow.wav"), Path("o.wav"), "--set", "mode=2", "--set", "speaker.correction.enable=1"},
         "speaker correction does not run below 44100 Hz"},
        {"both equalizer rows",
         {"process", in, Path("o.wav"), "--set", "mode=1", "--set", "headphone.eq.band.3=2", "--set",
          "speaker.eq.band.3=-2"},
         "headphone.eq.* and speaker.eq.* drive the same module; for each value the last one sent is in force (the "
         "last is --set speaker.eq.band.3)"},
        {"both reverbs",
         {"process", in, Path("o.wav"), "--set", "mode=2", "--set", "speaker.reverb.wet=0.2", "--set",
          "headphone.reverb.wet=0.4"},
         "headphone.reverb.* and speaker.reverb.* drive the same module"},
        {"convolver without a kernel",
         {"process", in, Path("o.wav"), "--set", "mode=1", "--set", "headphone.convolver.enable=1"},
         "the convolver is on but has no kernel"},
        {"surround on mono",
         {"process", Path("mono.wav"), Path("o.wav"), "--set", "mode=1", "--set", "headphone.surround.enable=1"},
         "headphone surround works on stereo only"},
        {"tail cut by --tail-max",
         {"process", in, Path("o.wav"), "--set", "mode=1", "--set", "headphone.reverb.enable=1", "--set",
          "headphone.reverb.room_size=1", "--set", "headphone.reverb.wet=1", "--tail-max", "0.05"},
         "the tail was still sounding at --tail-max 0.05 s"},
        {"settings that all do something",
         {"process", in, Path("o.wav"), "--set", "mode=1", "--set", "headphone.eq.enable=1", "--set",
          "headphone.reverb.enable=1"},
         ""},
    };
    for (const Case &c : cases) {
        RunResult r = Run(c.args);
        // A note is advice and never a failure, so each of these runs must still succeed.
        ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
        // An empty search text is found in any string, so the row without a note needs its own
        // check that "note:" is absent.
        if (*c.note == '\0') {
            EXPECT_EQ(r.err.find("note:"), std::string::npos) << c.what << ": " << r.err;
        } else {
            EXPECT_NE(r.err.find(std::string("fxhost: note: ")), std::string::npos) << c.what << ": " << r.err;
            EXPECT_NE(r.err.find(c.note), std::string::npos) << c.what << ": " << r.err;
        }
    }
}

TEST_F(SettingsTest, NotesStayOneLineWhateverThePresetIsCalled) {
    // A preset named with a newline: the note naming it keeps to its line.
    const std::string preset = Path("a\nfxhost: error: b.json");
    // The preset sets the headphone row and the command line the speaker row of the same band,
    // which is what brings up the note.
    std::ofstream(preset) << R"({"name": "x", "settings": {"mode": 1, "headphone.eq.band.3": 2}})";
    RunResult r = Run({"process", Path("in.wav"), Path("o.wav"), "--preset", preset, "--set", "speaker.eq.band.3=-2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("drive the same module"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\nfxhost: error:"), std::string::npos) << r.err;
}

// ---- kernels, judged by what the library does ----

TEST_F(SettingsTest, ConvolverWithoutAKernelKeepsTheStart) {
    // Without a kernel the convolver passes audio through with no delay; the
    // output must line up as with the convolver off.
    ASSERT_EQ(Process({"--quiet", "--set", "mode=1"}, "off.wav").exitCode, 0);
    struct Case {
        const char *what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"convolver on", {"--set", "mode=1", "--set", "headphone.convolver.enable=1"}},
        {"convolver on, block 256", {"--set", "mode=1", "--set", "headphone.convolver.enable=1", "--block", "256"}},
        {"speaker set's switch", {"--set", "mode=1", "--set", "speaker.convolver.enable=on"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--quiet");
        RunResult r = Process(args, "on.wav");
        ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
        // The float conversion may round a sample by one step; the start must not move.
        const std::vector<short> on = Output("on.wav"), off = Output("off.wav");
        // Must hold before the loop, which indexes both outputs by the length of one. It also
        // shows that no extra tail was added or cut.
        ASSERT_EQ(on.size(), off.size()) << c.what;
        int worst = 0;
        // A shift of even one frame would show clearly: the 7000 Hz tone alone changes by up to
        // about 3100 between neighbouring frames, far beyond the limit of 2.
        for (size_t i = 0; i < on.size(); ++i) worst = std::max(worst, std::abs(on[i] - off[i]));
        EXPECT_LE(worst, 2) << c.what;
    }
    // Mono input with headphone surround on: surround needs stereo and does not run.
    WriteWav(Path("mono.wav"), kRate, 1, std::vector<short>(6000, 0));
    std::vector<short> mono(6000, 0);
    // In mono, index and frame number are the same, so the impulse must come back at index 2000.
    // Trimming one frame too many or too few would leave near silence there.
    mono[2000] = 12000;
    WriteWav(Path("mono.wav"), kRate, 1, mono);
    RunResult r = Run({"process", Path("mono.wav"), Path("m.wav"), "--quiet", "--set", "mode=1", "--set",
                       "headphone.surround.enable=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<short> out = Output("m.wav");
    ASSERT_GE(out.size(), mono.size());
    EXPECT_NEAR(out[2000], 12000, 120) << "the impulse moved: the trimmed delay does not match the library's";
}

TEST_F(SettingsTest, KernelThatDoesNotLoadIsAnError) {
    std::vector<short> impulse(256 * 2, 0);
    // 16384 of 32768 is 0.5 on the first frame of both channels, so this kernel halves the level
    // and adds no echo.
    impulse[0] = impulse[1] = 16384;
    // libsndfile reads this FLAC, but the length its header gives is unknown.
    WriteFlacWithLength(Path("open.flac"), 2, impulse, 0);
    WriteText("missing.json", "{\"settings\": {\n\"mode\": 1,\n\"headphone.convolver.enable\": true,\n"
                              "\"headphone.convolver.kernel\": \"nothere.wav\"}}");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {"preset naming a missing kernel", {"--preset", Path("missing.json")}, "missing.json:4: kernel"},
        {"--set naming a missing kernel",
         {"--set", "mode=1", "--set", "headphone.convolver.kernel=" + Path("nothere.wav")},
         "--set headphone.convolver.kernel: kernel"},
        {"--set naming a file that is not sound", {"--set", "mode=2", "--set", "speaker.convolver.kernel=" + Path("in.wav.txt")},
         "kernel"},
    };
    // The table above only holds the path; the file has to exist before the runs start, so that it
    // fails for its content and not for being missing.
    WriteText("in.wav.txt", "text, not sound");
    const std::string before = FileDigest(Path("in.wav"));
    for (const Case &c : cases) {
        RunResult r = Process(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.err;
        // Searching backwards from position 0 can match only at the very start, so this tests that
        // the error text begins with the prefix.
        EXPECT_EQ(r.err.rfind("fxhost: error: ", 0), 0u) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        // A failed kernel must stop the run before an output file appears, or a caller could take
        // unprocessed audio for the result.
        EXPECT_EQ(access(Path("out.wav").c_str(), F_OK), -1) << c.what;
    }
    EXPECT_EQ(FileDigest(Path("in.wav")), before);
    // A file the host can read: whatever the library makes of it, the report
    // agrees with what plays (a kernel at 0.5 halves the input, delayed as the
    // float stage delays it).
    for (const std::vector<std::string> &how :
         {std::vector<std::string>{"--kernel", Path("open.flac")},
          std::vector<std::string>{"--set", "headphone.convolver.kernel=" + Path("open.flac"), "--set",
                                   "headphone.convolver.enable=1"}}) {
        std::vector<std::string> args = {"--set", "mode=1", "--quiet"};
        args.insert(args.end(), how.begin(), how.end());
        RunResult r = Process(args, "k.wav");
        // Either outcome is accepted, but it must be honest: success means the kernel is heard,
        // failure means it is reported and nothing is written.
        if (r.exitCode == 0) {
            ASSERT_EQ(Process({"--set", "mode=1", "--quiet"}, "plain.wav").exitCode, 0);
            std::vector<short> k = Output("k.wav"), plain = Output("plain.wav");
            ASSERT_GE(k.size(), plain.size());
            // The step is odd, so the checks alternate between left and right samples: 1000 is
            // left, 1997 is right. The margin of 2 covers rounding and the integer division.
            for (size_t i = 1000; i < plain.size(); i += 997) EXPECT_NEAR(k[i], plain[i] / 2, 2) << i;
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find("was not loaded"), std::string::npos) << r.err;
            EXPECT_EQ(access(Path("k.wav").c_str(), F_OK), -1);
        }
    }
}

TEST_F(SettingsTest, StreamedKernelIsReadToItsEndWhateverTheHeaderSays) {
    std::vector<short> kernel(300 * 2, 0);
    kernel[0] = kernel[1] = 16384;
    struct Case {
        const char *what;
        uint64_t claimed;
    };
    // The claims lie on both sides of the true 300 frames: none, far too many, and too few. 2^35
    // sets the top bit of the 36-bit field.
    const Case cases[] = {
        {"length unknown", 0},
        {"header claims 2^35 frames", uint64_t{1} << 35},
        {"header claims 150 M frames", 150000000},
        {"header claims fewer frames", 20},
    };
    for (const Case &c : cases) {
        WriteFlacWithLength(Path("k.flac"), 2, kernel, c.claimed);
        RunResult r = Run({"status", "--set", "mode=1", "--stream-kernel", Path("k.flac"), "--kernel-id", "9"});
        // Never an abort, never a count taken from the header unchecked.
        ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << c.what << ": exit " << r.exitCode << " " << r.err;
        // A refusal is allowed as long as it is a single clean error line; a success must name the
        // ID that was asked for.
        if (r.exitCode == 0) {
            EXPECT_NE(r.err.find("in use as kernel ID 9"), std::string::npos) << c.what << ": " << r.err;
        } else {
            EXPECT_EQ(r.err.rfind("fxhost: error: ", 0), 0u) << c.what << ": " << r.err;
            EXPECT_EQ(CountLines(r.err), 1) << r.err;
        }
    }
    // With the header saying 0, the 300 in the report can only come from counting the frames
    // actually decoded.
    WriteFlacWithLength(Path("k.flac"), 2, kernel, 0);
    RunResult r = Run({"status", "--set", "mode=1", "--stream-kernel", Path("k.flac")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(": 300 frames"), std::string::npos) << r.err;
}

// ---- hostile input ----

TEST_F(SettingsTest, FailuresEndInOneErrorLineNeverAnAbort) {
    // As long as one argument may be.
    const std::string longName(100000, 'q');
    WriteText("big.json", "{\"settings\": {\n\"mode\": 1,\n\"headphone.master.volume\": 1e400}}");
    std::string many = "{\"settings\": {\n";
    for (int i = 0; i < 60000; ++i) many += "\"mode\": 1,\n";
    many += "\"mode\": 1}}\n";
    WriteText("many.json", many);
    // 100000 distinct keys, 1.3 MB: beyond any preset.
    std::string huge = "{\"settings\": {\n";
    // Starting at 100000 keeps every key six digits long and distinct. At 14 bytes a line the file
    // reaches 1.4 million bytes, over the limit of 1048576.
    for (int i = 0; i < 100000; ++i) huge += "\"k" + std::to_string(100000 + i) + "\": 1,\n";
    huge += "\"mode\": 1}}\n";
    WriteText("huge.json", huge);
    // The brackets are never closed, so the parser has to give up at its depth limit on the way
    // in. The file is small enough to pass the size check.
    WriteText("deep.json", "{\"settings\": {\"mode\": " + std::string(100000, '[') + "}}");
    WriteWav(Path("fast.wav"), 384000, 2, std::vector<short>(4000, 10));
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {"a number too large for a double", {"status", "--preset", Path("big.json")}, "big.json:3: malformed JSON: the number 1e400 is too large"},
        {"60000 copies of one key", {"status", "--preset", Path("many.json")}, "many.json:3: malformed JSON: key \"mode\" given twice (first at line 2)"},
        {"100000 keys", {"status", "--preset", Path("huge.json")}, "huge.json: larger than 1024 KiB"},
        {"deep nesting", {"status", "--preset", Path("deep.json")}, "nested deeper than"},
        {"a megabyte of unknown name", {"status", "--set", longName + "=1"}, "unknown parameter \"qqqq"},
        {"a rate above the tested ones", {"process", Path("fast.wav"), Path("o.wav")},
         "sampling rate 384000 Hz is above 192000 Hz"},
    };
    for (const Case &c : cases) {
        RunResult r = Run(c.args);
        // Failure output is cut to 300 characters, since a message that echoed its input could be
        // 100000 long.
        EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.err.substr(0, 300);
        EXPECT_EQ(r.err.rfind("fxhost: error: ", 0), 0u) << c.what << ": " << r.err.substr(0, 300);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err.substr(0, 300);
        EXPECT_EQ(CountLines(r.err), 1) << c.what;
        // The long name must be shortened in the message; the expected text holds only its first
        // few letters.
        EXPECT_LT(r.err.size(), 400u) << c.what << ": the message echoes too much";
    }
}

// ---- the command line ----

TEST_F(SettingsTest, EveryCommandTakesDashHAndTheProgramItsVersion) {
    for (const char *command : {"process", "params", "status", "response", "spectrum", "import-eq"}) {
        RunResult h = Run({command, "-h"});
        EXPECT_EQ(h.exitCode, 0) << command << ": " << h.err;
        EXPECT_NE(h.out.find(std::string("usage: fxhost ") + command), std::string::npos) << command;
        // Both spellings must print the same help, and on standard output, since asking for help
        // is not an error.
        EXPECT_EQ(h.out, Run({command, "--help"}).out) << command;
    }
    RunResult help = Run({"help", "-h"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: fxhost COMMAND"), std::string::npos);
    RunResult v = Run({"--version"});
    EXPECT_EQ(v.exitCode, 0);
    // The whole output must match, including the newline, and the version needs at least one dot:
    // "fxhost 1.2" passes, "fxhost 1" does not.
    EXPECT_TRUE(std::regex_match(v.out, std::regex("fxhost [0-9]+(\\.[0-9]+)+\n"))) << v.out;
    // Usage mistakes exit with 2, bad input with 1.
    EXPECT_EQ(Run({"--version", "x"}).exitCode, 2);
    EXPECT_EQ(Run({"help", "nosuch"}).exitCode, 2);
    EXPECT_EQ(Run({"params", "nosuch"}).exitCode, 1);
    // The same rate inside a sound file exits with 1, as in the test above; given as an option it
    // is a usage mistake.
    EXPECT_EQ(Run({"status", "--rate", "384000"}).exitCode, 2);
}

TEST_F(SettingsTest, ProgressRedrawsInPlaceWithinANarrowTerminal) {
    // Long enough at a small block for several redraws.
    WriteWav(Path("long.wav"), kRate, 2, Music(kRate * 120));
    int master = -1;
    winsize ws{};
    ws.ws_col = 40;
    ws.ws_row = 10;
    // The child gets the pseudo-terminal as its standard streams, 40 columns wide, so the program
    // sees a real narrow terminal.
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        // With standard output sent away, the text read from the master is what the child writes
        // to standard error.
        dup2(null, 1);
        execl(ProgramPath().c_str(), "fxhost", "process", Path("long.wav").c_str(), Path("o.wav").c_str(), "--set",
              "mode=1", "--set", "headphone.reverb.enable=1", "--set", "headphone.surround.enable=1", "--block", "16",
              static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit leaves at once, so the child does not run on as a
        // second copy of the test program; the exit status check below then fails.
        _exit(127);
    }
    std::string text;
    char buf[4096];
    while (true) {
        const ssize_t n = read(master, buf, sizeof buf);
        // On Linux a read from the master fails once the child has closed its end, so an error
        // here is the normal finish. Reading comes before waitpid because a full terminal buffer
        // would block the child forever.
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // Every redraw starts with a carriage return, fits the width and clears the rest.
    std::vector<std::string> draws;
    for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
        // A redraw runs up to the next carriage return or newline, or to the end of the text if
        // neither follows.
        const size_t end = text.find_first_of("\r\n", at + 1);
        draws.push_back(text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    }
    ASSERT_GE(draws.size(), 2u) << text;
    bool timeLeft = false;
    for (const std::string &d : draws) {
        const size_t clear = d.find("\033[K");
        // The terminal turns a newline into carriage return plus newline, which leaves an empty
        // piece that is not a redraw.
        if (d.empty()) continue;
        ASSERT_NE(clear, std::string::npos) << d;
        // The erase sequence takes no columns, so its position is the length of the text before
        // it. At most 39 of 40 columns may be used; a line that wrapped could not be redrawn in
        // place by a carriage return.
        EXPECT_LT(clear, 40u) << "a redraw wider than the terminal: " << d;
        timeLeft = timeLeft || d.find("left") != std::string::npos;
    }
    // One redraw showing the remaining time is enough; not every one has to carry it.
    EXPECT_TRUE(timeLeft) << text;
}

}  // namespace
}  // namespace fxhosttest
