// The host's names, values, presets, help and error paths, through the program.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include <sndfile.h>

#include "FxhostRun.h"
#include "unit/ParamTable.h"

namespace fxhosttest {
namespace {

using params::Form;

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1. A count of
// 1 for an error output means one terminated line and no second one.
int CountLines(const std::string &text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// A value every form accepts, for the name round trip.
std::string SampleValue(const params::SetParamInfo &p) {
    // A row without a value yields a bare name, which the params command looks up instead of
    // encoding. Chunk rows yield nothing either, but the round trip skips them before it gets
    // here.
    switch (p.form0) {
    case Form::None: return "";
    case Form::Name: return "=/tmp/kernel.wav";
    case Form::Id3: return "=1,2,3";
    case Form::Floats: return "";
    default: break;
    }
    // Two-value rows need both numbers or they are refused. An indexed row has its index in the
    // name already, so it takes one value although it sends two words.
    return (p.form1 != Form::None && p.form0 != Form::Index) ? "=1,2" : "=1";
}

// An indexed row is addressed by its name plus a number. Index 4 lies inside the 0..9 that the
// equalizer bands accept, and the same text is expected back in the output.
std::string NameFor(const params::SetParamInfo &p) {
    return p.form0 == Form::Index ? std::string(p.name) + ".4" : p.name;
}

class ParamsTest : public HostTest {};

// Compares the printed listing with the parameter tables in both directions: each table row must
// be listed once, and the listing may hold no ID beyond the tables.
TEST_F(ParamsTest, ListingNamesEveryProtocolIdOnce) {
    RunResult r = Run({"params"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::map<int, int> seen;  // ID -> lines naming it
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, hex;
        words >> name >> hex;
        // A line counts only when its second word starts with 0x, so headings and continuation
        // lines are passed over. With base 16, stoi accepts the 0x prefix itself.
        if (hex.rfind("0x", 0) == 0) ++seen[std::stoi(hex, nullptr, 16)];
    }
    // Looking up an unlisted ID inserts it with a count of 0, which fails here; an ID printed on
    // two lines fails with 2.
    for (const params::SetParamInfo &p : params::kSetParams) EXPECT_EQ(seen[p.id], 1) << p.name;
    for (const params::StatusInfo &q : params::kStatusParams) EXPECT_EQ(seen[q.id], 1) << q.name;
    // After the lookups above the map holds the table IDs in any case, so a larger size means the
    // listing printed an ID that neither table has. Two rows sharing one ID would make it smaller.
    EXPECT_EQ(seen.size(), std::size(params::kSetParams) + std::size(params::kStatusParams));
}

TEST_F(ParamsTest, ListingPrintsTheRangeThatIsCheckedAndTheDefault) {
    RunResult r = Run({"params"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The defaults are the library's starting values (a ratio of 1, the first
    // split's corner at a quarter of 44100 Hz, the third crossfeed preset).
    const std::pair<std::string, std::string> rows[] = {
        {"headphone.eq.band.<0..9>", "range -100..30 dB, default 0"},
        {"headphone.master.volume", "range 0..4 linear, default 1"},
        {"headphone.master.balance", "range -1..1, default 0"},
        {"speaker.gain.ratio", "range 0..10, default 1"},
        {"headphone.reverb.dry", "range 0..1, default 0.5"},
        {"headphone.dynamic.x_split", "range 0..24000 Hz, default 120,11025"},
        {"mode", "range 0..2, default 0 (0 pass-through; 1 headphone; 2 speaker)"},
        {"headphone.crossfeed.preset", "range 0..2, default 2 (0 650 Hz, 9.5 dB; 1 700 Hz, 6.0 dB; 2 700 Hz, 4.5 dB)"},
        {"headphone.eq.enable", "default off"},
    };
    for (const auto &[name, text] : rows) {
        // The newline before and the space after tie the match to a whole first word, so "mode" is
        // not found inside a longer name or in a description.
        const size_t at = r.out.find("\n" + name + " ");
        ASSERT_NE(at, std::string::npos) << name;
        // Cuts out the single line, so that the range text of a neighbouring row cannot satisfy
        // the check. On a last line without a newline the length becomes very large and substr
        // stops at the end of the text.
        const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(text), std::string::npos) << line;
    }
    // 100 lies outside 0..4 and is refused without the option. With it the value is still scaled
    // to hundredths: 100 * 100 = 10000.
    RunResult allowed = Run({"params", "--allow-out-of-range", "headphone.master.volume=100"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_NE(allowed.out.find("words 10000"), std::string::npos) << allowed.out;
    RunResult help = Run({"params", "--help"});
    EXPECT_NE(help.out.find("raw:N"), std::string::npos);
}

TEST_F(ParamsTest, EveryNameRoundTripsToItsId) {
    // One run encodes every name; each printed line carries the ID it went to.
    // Ranges are checked elsewhere; here every row takes the same sample value.
    std::vector<std::string> args = {"params", "--allow-out-of-range"};
    // Kept in the same order as the arguments, because the output is compared line by line with
    // rows[i].
    std::vector<const params::SetParamInfo *> rows;
    for (const params::SetParamInfo &p : params::kSetParams) {
        if (p.form0 == Form::Floats) continue;  // chunks only travel with --stream-kernel
        // Rows without a value are looked up by name; the rest are encoded.
        args.push_back(NameFor(p) + SampleValue(p));
        rows.push_back(&p);
    }
    RunResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    size_t i = 0;
    // Lines after the last expected row are not looked at. Output that ends early leaves i short,
    // which the count after the loop catches.
    while (std::getline(lines, line) && i < rows.size()) {
        std::istringstream words(line);
        std::string name, hex;
        words >> name >> hex;
        EXPECT_EQ(name, NameFor(*rows[i]));
        EXPECT_EQ(std::stoi(hex, nullptr, 16), rows[i]->id) << name;
        ++i;
    }
    EXPECT_EQ(i, rows.size());
    // The chunk rows exist by name but are refused with a pointer to --stream-kernel.
    for (const params::SetParamInfo &p : params::kSetParams) {
        if (p.form0 != Form::Floats) continue;
        RunResult c = Run({"params", std::string(p.name) + "=1"});
        EXPECT_NE(c.exitCode, 0);
        EXPECT_NE(c.err.find("--stream-kernel"), std::string::npos) << c.err;
    }
}

// Encodes one assignment per run and looks for the expected text in the output, or in the error
// when the assignment must be refused. It fixes how numbers are scaled, how many words are sent
// and which check answers first.
TEST_F(ParamsTest, ValuesEncodeAsTheProtocolCarriesThem) {
    struct Case {
        const char *assignment;
        const char *words;  // expected words, or the expected error text
        bool ok;
    };
    // Decibel and linear values travel as hundredths: band 3 at -3.5 becomes the index 3 and the
    // word -350, two words of 4 bytes, hence vsize 8. Frequencies such as 55,1200 go unscaled. A
    // raw: value skips the scaling, so raw:-3 stays -3, and skips the range check as well: preset
    // raw:7 is accepted while a plain 3 is refused. A number too large to carry, such as 1e12, is
    // reported as out of range, not with the printed limits.
    const Case cases[] = {
        {"headphone.eq.band.3=-3.5", "0x1000B  vsize 8  words 3 -350", true},
        // A number is in the module's unit whatever its notation.
        {"headphone.eq.band.3=-3", "0x1000B  vsize 8  words 3 -300", true},
        {"headphone.eq.band.3=-3.0", "0x1000B  vsize 8  words 3 -300", true},
        {"headphone.eq.band.3=6", "0x1000B  vsize 8  words 3 600", true},
        {"headphone.eq.band.3=raw:-3", "0x1000B  vsize 8  words 3 -3", true},
        {"speaker.eq.band.9=12.25", "0x10035  vsize 8  words 9 1225", true},
        {"headphone.master.volume=0.33", "0x1002B  vsize 4  words 33", true},
        {"headphone.master.volume=1", "0x1002B  vsize 4  words 100", true},
        {"speaker.master.volume=raw:100", "0x10041  vsize 4  words 100", true},
        {"mode=2.0", "0x10001  vsize 4  words 2", true},
        {"headphone.surround.level=3.0", "0x10009  vsize 4  words 3", true},
        {"headphone.dynamic.x_split=55,raw:1200", "0x1001E  vsize 8  words 55 1200", true},
        {"headphone.crossfeed.preset=raw:7", "0x1002A  vsize 4  words 7", true},
        {"headphone.master.balance=-0.3", "0x1002C  vsize 4  words -30", true},
        {"mode=2", "0x10001  vsize 4  words 2", true},
        {"headphone.convolver.enable=true", "0x10002  vsize 4  words 1", true},
        {"headphone.reverb.enable=off", "0x10012  vsize 4  words 0", true},
        {"headphone.dynamic.x_split=55,1200", "0x1001E  vsize 8  words 55 1200", true},
        {"headphone.dynamic.side_gain=1.5,0.25", "0x10020  vsize 8  words 150 25", true},
        {"headphone.stereo.depth=-200", "0x1000F  vsize 4  words -200", true},
        {"headphone.convolver.kernel=/data/ir.wav", "0x10003  vsize 256  path \"/data/ir.wav\"", true},
        {"driver.reset=1", "0x9003  vsize 4  words 0", true},
        {"headphone.eq.band.10=1", "unknown parameter \"headphone.eq.band.10\"", false},
        {"headphone.eq.bnd.3=1", "did you mean headphone.eq.band.<0..9>?", false},
        {"speaker.reverb.roomsize=0.5", "did you mean speaker.reverb.room_size?", false},
        {"mode=1.5", "mode: expected an integer, got a decimal", false},
        {"mode=abc", "\"abc\" is not a number", false},
        {"headphone.dynamic.x_split=55", "expected 2 values, got 1", false},
        {"headphone.eq.band.2=1,2", "expected 1 value, got 2", false},
        {"headphone.master.volume=1e12", "value out of range", false},
        {"headphone.surround.level=99999999999", "value out of range", false},
        {"headphone.eq.band.3=1e400", "value out of range", false},
        {"headphone.eq.band.3=raw:1.5", "raw: takes a 32-bit integer", false},
        {"headphone.eq.band.3=raw:", "raw: takes a 32-bit integer", false},
        // Outside the printed range: refused with it.
        {"headphone.master.volume=100", "100 is outside 0..4 linear", false},
        {"headphone.eq.band.0=40", "40 is outside -100..30 dB", false},
        {"headphone.reverb.wet=1.5", "1.5 is outside 0..1", false},
        {"headphone.crossfeed.preset=3", "3 is outside 0..2", false},
        {"mode=3", "3 is outside 0..2", false},
        {"headphone.eq.enable=5", "5 is outside 0..1", false},
        {"headphone.dynamic.x_split=55,30000", "30000 is outside 0..24000 Hz", false},
    };
    // The name block holds 252 path bytes; a longer path is refused, not cut.
    const std::string longPath = "/" + std::string(251, 'k');
    // The slash and 251 letters are exactly 252 bytes, the longest path that fits; the x added for
    // the next run makes 253.
    RunResult fits = Run({"params", "speaker.convolver.kernel=" + longPath});
    EXPECT_EQ(fits.exitCode, 0) << fits.err;
    RunResult tooLong = Run({"params", "speaker.convolver.kernel=" + longPath + "x"});
    EXPECT_EQ(tooLong.exitCode, 1);
    EXPECT_NE(tooLong.err.find("path longer than 252 bytes"), std::string::npos) << tooLong.err;
    for (const Case &c : cases) {
        RunResult r = Run({"params", c.assignment});
        if (c.ok) {
            EXPECT_EQ(r.exitCode, 0) << c.assignment << ": " << r.err;
            EXPECT_NE(r.out.find(c.words), std::string::npos) << c.assignment << " printed: " << r.out;
        } else {
            // A refused value exits with 1 and a single line on standard error, so no usage text
            // may follow the message.
            EXPECT_EQ(r.exitCode, 1) << c.assignment;
            EXPECT_NE(r.err.find(c.words), std::string::npos) << c.assignment << " said: " << r.err;
            EXPECT_EQ(CountLines(r.err), 1) << r.err;
        }
    }
}

// ---- presets ----

class PresetTest : public HostTest {};

// Runs the status command on each shipped preset, which shows both that the file is accepted and
// that the effect ends up ready in the mode meant for it: 1 for the headphone files, 2 for the
// speaker file.
TEST_F(PresetTest, ShippedPresetsLoadAndSelectTheirMode) {
    const std::pair<const char *, int> presets[] = {{"headphone-balanced.json", 1},
                                                    {"headphone-bass.json", 1},
                                                    {"headphone-spacious.json", 1},
                                                    {"speaker-small.json", 2}};
    for (const auto &[file, mode] : presets) {
        RunResult r = Run({"status", "--preset", SourceDir() + "/presets/" + file});
        ASSERT_EQ(r.exitCode, 0) << file << ": " << r.err;
        // The spacing between the columns is part of the match, so a change to the layout of the
        // status output has to be made here too.
        EXPECT_NE(r.out.find("mode           0x8006  " + std::to_string(mode)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ready          0x8004  1"), std::string::npos) << r.out;
    }
}

// Uses the same two settings in both orders. With one order alone, a rule that --set beats
// --preset, or the reverse, would pass as well; the two runs together show that the position on
// the command line decides.
TEST_F(PresetTest, LaterSettingsOverrideEarlierOnes) {
    WriteText("a.json", R"({"settings": {"mode": 2}})");
    RunResult r = Run({"status", "--preset", Path("a.json"), "--set", "mode=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("mode           0x8006  1"), std::string::npos) << r.out;
    r = Run({"status", "--set", "mode=1", "--preset", Path("a.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("mode           0x8006  2"), std::string::npos) << r.out;
}

// Each bad preset goes through the process command and not status, because only a run that would
// write a file can show that nothing was written.
TEST_F(PresetTest, BadPresetsAreRefusedWithFileLineAndName) {
    struct Case {
        // A std::string, because one case holds a NUL byte in the middle; a plain C string would
        // end there and the rest would never reach the file.
        std::string text;
        // Appended to the preset's path for the search, so ":4:" is looked for as "bad0.json:4:"
        // with the folder in front.
        const char *where;  // ":LINE"
        const char *what;
    };
    const Case cases[] = {
        {"{\n  \"settings\": {\n    \"mode\": 1,\n    \"headphone.eq.enable\" true\n  }\n}\n", ":4:", "malformed JSON"},
        // A key written with an escape keeps its line.
        {"{\"settings\": {\n\"mode\": 1,\n\"headphone.eq.b\\u0061ndd.2\": 1}}", ":3:",
         "unknown parameter \"headphone.eq.bandd.2\""},
        {"{\"name\": \"a\",\n\"name\": \"b\", \"settings\": {}}", ":2:", "key \"name\" given twice (first at line 1)"},
        {"{\"settings\": {\n\"mode\": 1,\n\"mode\": 2}}", ":3:", "key \"mode\" given twice"},
        // Nothing after a NUL byte may be ignored.
        {std::string("{\"settings\": {\"mode\": 1}}\n") + '\0' + "{\"mode\": 2}", ":2:", "a NUL byte"},
        {"{\"settings\": {\n\"mode\": -1e999}}", ":2:", "the number -1e999 is too large"},
        {"{\"settings\": {\n\"headphone.master.volume\": \"raw:x\"}}", ":2:", "headphone.master.volume: expected"},
        {"{\n  \"settings\": {\n    \"mode\": 1,\n  }\n}\n", ":4:", "malformed JSON"},
        {"{\n  \"settings\": {\n    \"mode\": 1,\n    \"headphone.eq.bandd.2\": 3.0\n  }\n}\n", ":4:",
         "unknown parameter \"headphone.eq.bandd.2\""},
        {"{\n  \"settings\": {\n\n    \"headphone.eq.enable\": \"yes\"\n  }\n}\n", ":4:",
         "headphone.eq.enable: expected 0/1 or true/false, got text \"yes\""},
        {"{\"settings\": {\n\"mode\": 1.5}}", ":2:", "mode: expected an integer, got a decimal"},
        {"{\"settings\": {\n\"headphone.dynamic.x_split\": 55}}", ":2:", "headphone.dynamic.x_split: expected 2 values"},
        {"{\"settings\": {\n\"headphone.eq.band.1\": {\"db\": 2}}}", ":2:", "headphone.eq.band.1: expected a number"},
        {"{\"name\": \"x\",\n \"setings\": {}}", ":2:", "setings: unknown key"},
        {"{\"name\": \"x\"}", "", "needs a \"settings\" object"},
        {"[1, 2]", ":1:", "a preset is a JSON object"},
        {"", ":1:", "malformed JSON"},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string name = "bad" + std::to_string(n++) + ".json";
        WriteText(name, c.text);
        // Written anew in each round, with the digest taken right after, so the comparison covers
        // this run alone.
        WriteWav(Path("in.wav"), 44100, 2, std::vector<short>(2000, 100));
        const std::string before = FileDigest(Path("in.wav"));
        RunResult r = Run({"process", Path("in.wav"), Path("out.wav"), "--preset", Path(name)});
        EXPECT_EQ(r.exitCode, 1) << c.text;
        EXPECT_NE(r.err.find(Path(name) + c.where), std::string::npos) << c.text << " said: " << r.err;
        EXPECT_NE(r.err.find(c.what), std::string::npos) << c.text << " said: " << r.err;
        EXPECT_EQ(CountLines(r.err), 1) << r.err;
        // Refused before any audio: no output, no temporary file, input as it was.
        EXPECT_EQ(access(Path("out.wav").c_str(), F_OK), -1);
        // n was already raised when the name was built, so it equals the number of presets written
        // so far; the 1 is in.wav. After the first case that makes 2 files. Hidden files are
        // counted too, so a leftover temporary file shows up.
        EXPECT_EQ(Files().size(), 1u + n) << "leftover files after " << name;
        EXPECT_EQ(FileDigest(Path("in.wav")), before);
    }
    // A name without "=" is fine for the params command, which looks it up, but --set has nothing
    // to apply.
    RunResult noValue = Run({"status", "--set", "mode"});
    EXPECT_EQ(noValue.exitCode, 1);
    EXPECT_NE(noValue.err.find("mode: missing value"), std::string::npos) << noValue.err;
    // There is no line to point at when the file cannot be opened, so the message follows the path
    // directly.
    RunResult missing = Run({"status", "--preset", Path("none.json")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("none.json: cannot open preset"), std::string::npos) << missing.err;
}

TEST_F(PresetTest, KernelPathIsRelativeToThePreset) {
    std::vector<float> kernel(64 * 2, 0.0f);
    // Samples are interleaved, so these two are the left and right values of the first frame. The
    // other 63 frames are zero, which makes the kernel a unit impulse that leaves the sound as it
    // is.
    kernel[0] = kernel[1] = 1.0f;
    WriteFloatWav(Path("ir.wav"), 44100, 2, kernel);
    WriteText("k.json", R"({"settings": {"mode": 1, "headphone.convolver.kernel": "ir.wav"}})");
    // On the command line the path is kept as typed. Only the preset run below has a folder to
    // resolve it against.
    RunResult r = Run({"params", "headphone.convolver.kernel=ir.wav"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("path \"ir.wav\""), std::string::npos);
    // The resolved path is visible in the log that --verbose sends to standard error. The test's
    // working folder is not dir_, so a path left relative would not contain it.
    r = Run({"status", "--preset", Path("k.json"), "--verbose"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(Path("ir.wav")), std::string::npos) << "the library was not given the preset's folder";
}

// ---- help ----

TEST_F(ParamsTest, HelpForTheProgramAndEveryCommand) {
    RunResult r = Run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("usage: fxhost COMMAND"), std::string::npos);
    for (const char *command : {"process", "params", "status", "response", "spectrum"}) {
        RunResult h = Run({command, "--help"});
        EXPECT_EQ(h.exitCode, 0) << command;
        EXPECT_NE(h.out.find(std::string("usage: fxhost ") + command), std::string::npos) << h.out;
        // "help NAME" and "NAME --help" must print the same text, character for character.
        RunResult same = Run({"help", command});
        EXPECT_EQ(same.out, h.out) << command;
    }
    // A wrong command, or none at all, exits with 2; 1 is kept for bad values and files.
    RunResult bad = Run({"frobnicate"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("unknown command \"frobnicate\""), std::string::npos);
    RunResult none = Run({});
    EXPECT_EQ(none.exitCode, 2);
}

// Collects the option names from both texts as sets and compares them in both directions. A new
// option therefore has to be added to the README in the same change, and a removed one deleted
// from it.
TEST_F(ParamsTest, ManualInTheReadmeNamesWhatTheHelpNames) {
    // The README's manual and the help texts describe one program: every
    // option one names, the other names too.
    std::ifstream in(SourceDir() + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    // The two markers bound the part of the README that is the manual; options named outside them
    // are not compared.
    const size_t begin = readme.find("<!-- fxhost:begin -->"), end = readme.find("<!-- fxhost:end -->");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string manual = readme.substr(begin, end - begin);
    auto options = [](const std::string &t) {
        std::set<std::string> found;
        // Two dashes, then at least two characters, with a letter first and last. "--block=N"
        // gives --block, and a dash at the end is not taken. The HTML comment markers do not
        // match, because a space or ">" follows their dashes.
        const std::regex option("--[a-z][a-z-]*[a-z]");
        for (auto it = std::sregex_iterator(t.begin(), t.end(), option); it != std::sregex_iterator(); ++it)
            found.insert(it->str());
        return found;
    };
    // The help of each command and of the program joined together, since an option has to appear
    // in just one of them.
    std::string help;
    for (const char *command : {"process", "params", "status", "response", "spectrum", "import-eq"})
        help += Run({command, "--help"}).out;
    help += Run({"--help"}).out;
    const std::set<std::string> inHelp = options(help), inManual = options(manual);
    for (const std::string &o : inHelp) EXPECT_TRUE(inManual.count(o)) << o << " is in the help but not the README";
    for (const std::string &o : inManual) EXPECT_TRUE(inHelp.count(o)) << o << " is in the README but not the help";
    // Limits and warnings that the option comparison cannot see. The search is for the exact text,
    // so a line break inside a phrase, in the README or in the help, makes it fail.
    for (const char *phrase : {"raw:N", "--allow-out-of-range", "costs about 2 dB", "192000 Hz"}) {
        EXPECT_NE(manual.find(phrase), std::string::npos) << phrase;
        EXPECT_NE(help.find(phrase), std::string::npos) << phrase;
    }
}

// ---- error paths ----

class ErrorTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // A skip in the base class returns from its own SetUp only, and this function goes on.
        // dir_ would then be empty and Path("good.wav") would name a file in the root folder.
        if (IsSkipped()) return;
        // 4000 samples in two channels are 2000 frames; the last test of this class expects the
        // same 4000 back.
        WriteWav(Path("good.wav"), 44100, 2, std::vector<short>(4000, 1000));
    }
};

std::string SharedObjectWithoutRecord() {
    // libsndfile is loaded here anyway and has no AELI.
    Dl_info info{};
    // dladdr reports the file of the loaded object that contains this address. If it fails, info
    // keeps its null name and the result is empty, which the test asserts against before using it.
    dladdr(reinterpret_cast<void *>(&sf_open), &info);
    return info.dli_fname ? info.dli_fname : "";
}

// Runs the process command on one bad input at a time and requires exit code 1, one line of error,
// no output file, no extra file in the folder and an unchanged input.
TEST_F(ErrorTest, BadInputGetsOneLineAndLeavesNothingBehind) {
    WriteText("notes.txt", "this is not audio\n");
    WriteWav(Path("three.wav"), 44100, 3, std::vector<short>(3000, 7));
    WriteWav(Path("slow.wav"), 16000, 1, std::vector<short>(1600, 7));
    // One below the lowest rate of 22050 Hz, to fix the limit exactly; the 16000 Hz file alone
    // would also pass with a limit that is somewhat too low.
    WriteWav(Path("slow22049.wav"), 22049, 1, std::vector<short>(1600, 7));
    ASSERT_FALSE(SharedObjectWithoutRecord().empty());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *message;
    };
    // The library is named wrongly in several ways: by option, by environment variable, as a text
    // file and as a shared object of another kind, and each has its own message. In the block case
    // surround is on and 1000 does not divide 4096.
    const Case cases[] = {
        {{"process", Path("missing.wav"), Path("out.wav")}, {}, "missing.wav: No such file or directory"},
        {{"process", Path("notes.txt"), Path("out.wav")}, {}, "not a sound file libsndfile can read"},
        {{"process", dir_, Path("out.wav")}, {}, "is a folder"},
        {{"process", Path("three.wav"), Path("out.wav")}, {}, "3 channels; the effect takes mono or stereo"},
        {{"process", Path("slow.wav"), Path("out.wav")}, {}, "sampling rate 16000 Hz; the effect needs 22050 Hz"},
        {{"process", Path("slow22049.wav"), Path("out.wav")}, {}, "sampling rate 22049 Hz"},
        {{"process", Path("good.wav"), Path("out.wav"), "--library", Path("nolib.so")}, {},
         "effect library not found"},
        {{"process", Path("good.wav"), Path("out.wav")}, {"DQX_LIBRARY=" + Path("nolib.so")}, "nolib.so"},
        {{"process", Path("good.wav"), Path("out.wav"), "--library", Path("notes.txt")}, {},
         "cannot load effect library"},
        {{"process", Path("good.wav"), Path("out.wav"), "--library", SharedObjectWithoutRecord()}, {},
         "has no AELI record"},
        {{"process", Path("good.wav"), Path("good.wav")}, {}, "the output would replace the input"},
        {{"process", Path("good.wav"), Path("no/such/dir/out.wav")}, {}, "cannot write into"},
        {{"process", Path("good.wav"), Path("out.wav"), "--set", "mode=1", "--set", "headphone.surround.enable=1",
          "--block", "1000"},
         {},
         "must divide 4096"},
        {{"process", Path("good.wav"), Path("out.wav"), "--stream-kernel", Path("three.wav")}, {},
         "a kernel is mono or stereo"},
        {{"process", Path("good.wav"), Path("out.wav"), "--kernel", Path("missing.wav")}, {}, "kernel"},
    };
    const std::string before = FileDigest(Path("good.wav"));
    // Taken after the fixtures are written, so each run has to leave this same count. No case may
    // add a file that the next one would inherit.
    const size_t files = Files().size();
    for (const Case &c : cases) {
        RunResult r = Run(c.args, c.env);
        std::string cmd;
        for (const std::string &a : c.args) cmd += a + " ";
        EXPECT_EQ(r.exitCode, 1) << cmd << r.err;
        EXPECT_EQ(CountLines(r.err), 1) << cmd << r.err;
        // rfind with position 0 tests for a prefix: the message must start with this text, not
        // just contain it.
        EXPECT_EQ(r.err.rfind("fxhost: error: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << cmd << " said: " << r.err;
        EXPECT_EQ(access(Path("out.wav").c_str(), F_OK), -1) << cmd;
        EXPECT_EQ(Files().size(), files) << cmd << " left a file behind";
        EXPECT_EQ(FileDigest(Path("good.wav")), before) << cmd << " touched the input";
    }
}

// Mistakes in the command line itself exit with 2, unlike the bad files and values above: a
// missing argument, an unknown option, an option without its value or with one it does not take. A
// rate of 8000 given as an option belongs here, while a file with too low a rate exits with 1.
TEST_F(ErrorTest, UsageMistakesExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"process", Path("good.wav")},
        {"process", Path("good.wav"), Path("out.wav"), "--bogus"},
        {"process", Path("good.wav"), Path("out.wav"), "--block"},
        {"process", Path("good.wav"), Path("out.wav"), "--block", "0"},
        {"process", Path("good.wav"), Path("out.wav"), "--block", "12x"},
        {"process", Path("good.wav"), Path("out.wav"), "--raw=1"},
        {"response"},
        {"spectrum", "--output", Path("x.png")},
        {"status", "--channels", "3"},
        {"status", "--rate", "8000"},
    };
    for (const auto &args : cases) {
        RunResult r = Run(args);
        // The last argument labels the case in a failure message, so a case must have at least
        // one.
        EXPECT_EQ(r.exitCode, 2) << args.back() << ": " << r.err;
        EXPECT_NE(r.err.find("fxhost"), std::string::npos);
        EXPECT_EQ(access(Path("out.wav").c_str(), F_OK), -1);
    }
}

TEST_F(ErrorTest, OutputReplacesAnOldFileOnlyOnSuccess) {
    // Not a sound file, so the later read can succeed only if the program really replaced it.
    WriteText("out.wav", "old contents");
    const std::string old = FileDigest(Path("out.wav"));
    // The unknown setting makes the run fail although input and output are usable; the old file
    // must survive byte for byte.
    RunResult bad = Run({"process", Path("good.wav"), Path("out.wav"), "--set", "nosuch=1"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(FileDigest(Path("out.wav")), old);
    RunResult good = Run({"process", Path("good.wav"), Path("out.wav"), "--quiet"});
    ASSERT_EQ(good.exitCode, 0) << good.err;
    int rate = 0, channels = 0;
    std::vector<short> samples;
    // Also checks the format, since ReadWav returns true only for a 16-bit PCM WAV.
    EXPECT_TRUE(ReadWav(Path("out.wav"), &rate, &channels, &samples));
    // As many samples as the input had: nothing is cut and no tail is added.
    EXPECT_EQ(samples.size(), 4000u);
}

}  // namespace
}  // namespace fxhosttest
