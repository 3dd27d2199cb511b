// The plugin in real hosts: the reference LV2 library reads the bundle,
// lv2apply renders through it, a lilv host drives the worker, the state and
// the presets; every render is compared with fxhost's, sample for sample.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/state/state.h>

#include "TestHost.h"
#include "plugins/lv2/Ports.h"
#include "tools/fxhost/Preset.h"

namespace {

using lv2fx::Form;
using lv2fx::kBlockFrames;
using lv2fx::kControlPorts;
using lv2fx::kPorts;
using lv2test::Host;

// The one sample rate for inputs, kernels, lilv hosts and the PipeWire server's configuration. The
// comparisons are exact, so a resampler anywhere in the path would break them; change the literal
// 44100 values in the PipeWire test along with this.
constexpr int kRate = 44100;

// One folder for the test program's files, removed when it ends.
class Scratch : public ::testing::Environment {
public:
    // Runs once after the last test. The name is empty when no test asked for a folder, and then
    // there is nothing to delete.
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string dir;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment and deletes it, so this pointer is for access only.
Scratch *gScratch = static_cast<Scratch *>(::testing::AddGlobalTestEnvironment(new Scratch));

// Makes the folder on the first call and returns the same one from then on, so tests that need no
// files leave nothing behind. All tests share it: a file name used twice is overwritten, which is
// why the callers build names from tags.
std::string TempDir() {
    if (gScratch->dir.empty()) {
        // A writable array and not a string literal, because mkdtemp replaces the six X characters
        // in place.
        char pattern[] = "/tmp/quonix-lv2-XXXXXX";
        const char *made = mkdtemp(pattern);
        gScratch->dir = made != nullptr ? made : "";
    }
    return gScratch->dir;
}

// Starts a program (no shell), its output into a file; with ownGroup in a
// process group of its own, so that it can be stopped with what it started.
pid_t Start(const std::vector<std::string> &args, const std::string &outFile,
            const std::map<std::string, std::string> &env, bool ownGroup) {
    // In the parent this returns at once with the child's process ID, and the caller has to wait
    // for it. The child goes through the block below and does not come back from it: either execv
    // replaces it or _exit ends it.
    const pid_t pid = fork();
    if (pid == 0) {
        if (ownGroup) setpgid(0, 0);
        // Set in the child alone, so the test program's own environment stays as it was for later
        // starts. The 1 lets an entry replace an inherited variable, such as an LV2_PATH from the
        // user's shell.
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            // Standard output and standard error share one descriptor and so one file offset;
            // their lines land in the file in the order they are written instead of overwriting
            // each other.
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> argv;
        // The pointers borrow the strings of args, which stay alive until execv has copied them.
        // The null pointer added after the loop ends the list, as execv requires.
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // execv does not search PATH, so the first argument has to be a path to the program. The
        // next line is reached only when this fails: 127 is the shell's status for a command that
        // was not found, and _exit skips the exit handlers and buffers inherited from the test
        // program.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Runs a program to its end; returns the exit status.
int Spawn(const std::vector<std::string> &args, const std::string &outFile,
          const std::map<std::string, std::string> &env = {}) {
    // Blocks until the child is gone. A program killed by a signal gives -1, which no exit status
    // can be, so a crash is told apart from an ordinary failure; 127 usually means that the
    // program could not be started.
    const pid_t pid = Start(args, outFile, env, false);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
// Callers therefore search the text for what they expect, or check it for emptiness.
std::string ReadText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Deterministic test sound: noise across full scale with some overs, and
// values exactly halfway between 16-bit steps.
std::vector<float> Noise(int frames, int channels, uint32_t seed) {
    // Interleaved samples, so the vector holds frames times channels values. The generator is a
    // 32-bit linear congruential one that relies on unsigned wrap-around; the same seed gives the
    // same sound on each run.
    std::vector<float> v(static_cast<size_t>(frames) * channels);
    uint32_t x = seed;
    for (size_t i = 0; i < v.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        const float r = static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f;  // -1..1
        // Rises from 0.3 to almost 1.0 over 9000 frames and starts again. Dividing i by channels
        // gives the frame, so both channels share one level. With the factor 1.05 below, samples
        // can pass full scale only where this is above about 0.952, roughly the last 600 frames of
        // a ramp.
        const float envelope = 0.3f + 0.7f * static_cast<float>((i / channels) % 9000) / 9000.0f;
        // Each 97th sample becomes a whole number of 16-bit steps plus a half: r = 0.5 gives
        // 1500.5 / 32768. These values show up any difference in how ties are rounded. As 97 is
        // odd, they fall on both channels of a stereo sound in turn.
        v[i] = (i % 97 == 0) ? (static_cast<int>(r * 3000) + 0.5f) / 32768.0f : r * 1.05f * envelope;
    }
    return v;
}

// Settings by port symbol, the rest at their defaults.
using Settings = std::map<std::string, float>;

// The result is indexed like kPorts. Only symbols in the table are looked up, so a misspelt key in
// the settings is silently left out here and the port keeps its default.
std::vector<float> PortValues(const Settings &s) {
    std::vector<float> values(kControlPorts);
    for (int i = 0; i < kControlPorts; ++i) {
        auto it = s.find(lv2fx::PortSymbol(kPorts[i]));
        values[i] = it != s.end() ? it->second : kPorts[i].range.def;
    }
    return values;
}

// Writes a port's integer word the way fxhost's --set takes it. The three hundredths forms turn
// 150 into "1.50", a flag becomes true or false, and the remaining forms are printed as the
// integer itself.
std::string WordText(Form form, int32_t word) {
    char text[32];
    switch (form) {
    case Form::Flag: return word != 0 ? "true" : "false";
    case Form::Div100:
    case Form::Q24:
    case Form::Volume: snprintf(text, sizeof text, "%.2f", word / 100.0); return text;
    default: return std::to_string(word);
    }
}

// The --set list that sends what the plugin sends: the mode first, then every
// row of the mode's set in table order.
std::vector<std::string> FxhostSets(const Settings &s) {
    // Defaults are filled in first, so the list also names the controls that a test did not touch.
    // The loop that follows has no end check: it counts on the table having a row with the Mode
    // target.
    const std::vector<float> v = PortValues(s);
    int modePort = 0;
    while (kPorts[modePort].row->target != params::Target::Mode) ++modePort;
    const int32_t mode = lv2fx::ToWord(Form::Raw, v[modePort]);
    std::vector<std::string> out = {"--set", std::string("mode=") + std::to_string(mode)};
    for (int i = 0; i < kControlPorts; ++i) {
        const lv2fx::Port &p = kPorts[i];
        // Rows that do not belong to the chosen mode are dropped. In mode 2 a headphone equalizer
        // setting is thus not sent to fxhost, and the comparison then shows that the plugin
        // ignores it too. The mode itself is already at the front.
        if (i == modePort || !lv2fx::ActiveIn(*p.row, mode)) continue;
        std::string text;
        // A port that stands for one band has a name of its own and goes out as a separate
        // setting, while the other ports go by the name of their row.
        if (p.band >= 0) {
            text = lv2fx::PortName(p) + "=" + WordText(p.form, lv2fx::ToWord(p.form, v[i]));
        } else if (p.word == 0) {
            // The first word of a row carries the whole row. When the row has a second form, the
            // value of the next port is joined on with a comma, giving "name=a,b". This needs the
            // two ports of a pair to be neighbours in kPorts, the first word before the second.
            text = std::string(p.row->name) + "=" + WordText(p.form, lv2fx::ToWord(p.form, v[i]));
            if (p.row->form1 != Form::None)
                text += "," + WordText(kPorts[i + 1].form, lv2fx::ToWord(kPorts[i + 1].form, v[i + 1]));
        } else {
            // The second word of a pair, already sent together with the first.
            continue;
        }
        out.push_back("--set");
        out.push_back(text);
    }
    return out;
}

// fxhost process --raw with host blocks of the plugin's block: every block as
// the library returned it.
std::vector<int16_t> FxhostRaw(const std::string &input, const std::vector<std::string> &options,
                               const std::string &tag) {
    // The tag keeps the output and the log of one render apart from those of others in the shared
    // folder, so two renders within a test need different tags.
    const std::string out = TempDir() + "/fxhost-" + tag + ".wav";
    std::vector<std::string> args = {FXHOST_PROGRAM, "process", input,     out,
                                     "--raw",        "--quiet", "--block", std::to_string(kBlockFrames)};
    args.insert(args.end(), options.begin(), options.end());
    const std::string log = TempDir() + "/fxhost-" + tag + ".log";
    // EXPECT and not ASSERT, here and below, because ASSERT returns without a value and cannot be
    // used in a function that returns one. After a failed run the caller gets whatever was read,
    // possibly nothing.
    EXPECT_EQ(Spawn(args, log), 0) << ReadText(log);
    std::vector<int16_t> samples;
    int channels = 0;
    EXPECT_TRUE(lv2test::ReadShorts(out, &samples, &channels)) << out;
    return samples;
}

// The plugin's output against fxhost's: the plugin trails by its one block.
void ExpectSameSound(const std::vector<float> &plugin, const std::vector<int16_t> &reference, int channels,
                     const std::string &what) {
    // The delay counted in samples, not frames. The plugin's first lead samples must be exact
    // silence, and sample i after that must equal reference sample i - lead.
    const size_t lead = static_cast<size_t>(kBlockFrames) * channels;
    // Also makes sure that index 0 exists for the message at the end. A failed ASSERT leaves only
    // this helper, so the calling test goes on after it.
    ASSERT_GT(plugin.size(), lead);
    // The reference may be longer than needed, but it must cover everything the plugin returned
    // after its delay, or the loop would read past its end.
    ASSERT_GE(reference.size() + lead, plugin.size()) << what;
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < plugin.size(); ++i) {
        // A 16-bit value divided by 32768 is exact in a float, so comparing with != is meant
        // literally: one step of difference in one sample fails the test.
        const float expected = i < lead ? 0.0f : reference[i - lead] / 32768.0f;
        // The right-hand side runs only for a sample that differs; it counts the sample and is
        // true for the first one alone, so first keeps the earliest position while differ goes on
        // counting.
        if (plugin[i] != expected && differ++ == 0) first = i;
    }
    EXPECT_EQ(differ, 0u) << what << ": first difference at sample " << first << " (frame " << first / channels
                          << "): plugin " << plugin[first] * 32768.0f << ", fxhost "
                          << (first < lead ? 0 : reference[first - lead]);
}

// ---- the bundle in the reference library ----

struct PortText {
    // The values as lv2info prints them, still text. A field stays empty when the listing has no
    // such line for the port.
    std::string name, minimum, maximum, def, properties;
};

// Reads lv2info's listing line by line into a map by port symbol. A line that starts with "Port "
// opens a new block, which is also the moment the block before it is complete and stored; the last
// block has no successor and is stored after the loop.
std::map<std::string, PortText> ParseLv2info(const std::string &text) {
    std::map<std::string, PortText> ports;
    std::istringstream in(text);
    std::string line, symbol;
    PortText current;
    // The text after the first colon without its leading blanks: "Minimum:   0.5" gives "0.5". A
    // label with nothing after it gives an empty string.
    auto value = [](const std::string &l) {
        size_t colon = l.find(':');
        size_t start = l.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : l.substr(start);
    };
    bool inProperties = false;
    while (std::getline(in, line)) {
        // For a blank line find_first_not_of returns npos, and substr would throw on that; the min
        // turns it into the line's length, which gives an empty string.
        const std::string trimmed = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        if (trimmed.rfind("Port ", 0) == 0) {
            // Text before the first port has no symbol yet, so nothing is stored for the plugin's
            // own header lines.
            if (!symbol.empty()) ports[symbol] = current;
            symbol.clear();
            current = PortText{};
            inProperties = false;
            continue;
        }
        if (trimmed.rfind("Symbol:", 0) == 0)
            symbol = value(trimmed);
        else if (trimmed.rfind("Name:", 0) == 0)
            current.name = value(trimmed);
        else if (trimmed.rfind("Minimum:", 0) == 0)
            current.minimum = value(trimmed);
        else if (trimmed.rfind("Maximum:", 0) == 0)
            current.maximum = value(trimmed);
        else if (trimmed.rfind("Default:", 0) == 0)
            current.def = value(trimmed);
        // The property list can run over several lines. A property URI contains a colon as well,
        // so a line starting with "http" does not end the list, whereas the next label does. This
        // is a separate chain from the one above, so that Symbol and Name lines close the list
        // too.
        if (trimmed.rfind("Properties:", 0) == 0)
            inProperties = true;
        else if (trimmed.find(':') != std::string::npos && trimmed.rfind("http", 0) != 0)
            inProperties = false;
        if (inProperties) current.properties += trimmed + "\n";
    }
    if (!symbol.empty()) ports[symbol] = current;
    return ports;
}

TEST(Lv2Bundle, Lv2infoListsEveryControlWithTheTablesNameAndRange) {
    for (const char *uri : {lv2fx::kStereoUri, lv2fx::kMonoUri}) {
        const std::string out = TempDir() + "/lv2info.txt";
        // LV2_PATH holds only the build's bundle folder, so a copy of the plugin installed on the
        // machine cannot answer in its place.
        ASSERT_EQ(Spawn({LV2INFO_PROGRAM, uri}, out, {{"LV2_PATH", QUONIX_LV2_DIR}}), 0) << ReadText(out);
        const std::string text = ReadText(out);
        const auto ports = ParseLv2info(text);
        // The loop below checks the ports in the table, and this count catches surplus ones. The
        // layout depends on the channel count, so the mono and the stereo plugin have different
        // totals.
        ASSERT_EQ(ports.size(), static_cast<size_t>(lv2fx::Layout{strcmp(uri, lv2fx::kMonoUri) == 0 ? 1 : 2}.Count()))
            << text;
        for (const lv2fx::Port &p : kPorts) {
            const std::string symbol = lv2fx::PortSymbol(p);
            auto it = ports.find(symbol);
            ASSERT_NE(it, ports.end()) << uri << " lacks " << symbol;
            const PortText &t = it->second;
            EXPECT_EQ(t.name, lv2fx::PortName(p));
            EXPECT_FLOAT_EQ(std::stof(t.minimum), p.range.min) << symbol;
            EXPECT_FLOAT_EQ(std::stof(t.maximum), p.range.max) << symbol;
            EXPECT_FLOAT_EQ(std::stof(t.def), p.range.def) << symbol;
            // Comparing two truth values checks both directions: the property has to be there for
            // a toggle and must be absent for the other kinds. The two checks below work the same
            // way.
            EXPECT_EQ(t.properties.find("toggled") != std::string::npos, p.range.kind == lv2fx::Kind::Toggle) << symbol;
            EXPECT_EQ(t.properties.find("enumeration") != std::string::npos, p.range.kind == lv2fx::Kind::Enum)
                << symbol;
            // An enumeration counts as integer too, so its ports must carry both properties.
            EXPECT_EQ(t.properties.find("integer") != std::string::npos,
                      p.range.kind == lv2fx::Kind::Integer || p.range.kind == lv2fx::Kind::Enum)
                << symbol;
        }
        EXPECT_NE(ports.at("latency").properties.find("reportsLatency"), std::string::npos);
        // Every preset, by the name fxhost reads from it.
        for (const char *file : {"headphone-balanced", "headphone-bass", "headphone-spacious", "speaker-small"}) {
            fxhost::Preset preset;
            std::string error;
            ASSERT_TRUE(fxhost::LoadPreset(std::string(DQX_SOURCE_DIR "/presets/") + file + ".json", &preset, &error))
                << error;
            // The name comes out of the preset's JSON file and is looked for in the bundle's
            // listing, so a preset renamed in one place only makes this fail.
            EXPECT_NE(text.find(preset.name), std::string::npos) << uri << " lists no preset " << preset.name;
        }
    }
}

TEST(Lv2Bundle, TurtleHoldsToTheLv2Schemas) {
    const std::string bundle = std::string(QUONIX_LV2_DIR) + "/quonix-fx.lv2/";
    const std::string out = TempDir() + "/validate.txt";
    // The exit status is left unused; the verdict is read from the validator's summary line. If
    // the validator does not start, that line is absent and the test fails as well.
    Spawn({LV2VALIDATE_PROGRAM, bundle + "manifest.ttl", bundle + "quonix-fx.ttl", bundle + "presets.ttl"}, out);
    EXPECT_NE(ReadText(out).find("Found 0 errors"), std::string::npos) << ReadText(out);
}

TEST(Lv2Bundle, InstallsWithOneCommandAndRunsFromWhereItLands) {
    // The prefix is itself an LV2 folder, so the bundle is expected directly under it, as a user's
    // ~/.lv2 would have it.
    const std::string prefix = TempDir() + "/home/.lv2";
    const std::string log = TempDir() + "/install.log";
    ASSERT_EQ(Spawn({CMAKE_PROGRAM, "--install", DQX_BINARY_DIR, "--prefix", prefix}, log), 0) << ReadText(log);
    const std::string out = TempDir() + "/installed.txt";
    // The search path is the fresh install alone. Finding the plugin there, with the library path
    // checked next, proves that the installed copy is the one listed.
    ASSERT_EQ(Spawn({LV2INFO_PROGRAM, lv2fx::kStereoUri}, out, {{"LV2_PATH", prefix}}), 0) << ReadText(out);
    EXPECT_NE(ReadText(out).find(prefix + "/quonix-fx.lv2/quonix_fx.so"), std::string::npos) << ReadText(out);
    // The plugin finds the effect object in the bundle it was installed with.
    Host host(prefix, lv2fx::kMonoUri, kRate);
    ASSERT_TRUE(host.ok()) << (host.log().empty() ? "" : host.log().front());
    host.Set("mode", 1);
    host.Set("headphone_master_volume", 0.5f);
    host.Run(nullptr, 0, nullptr);  // the worker builds the headphone instance
    // Four blocks are enough to get past the delay, so the last output sample belongs to the
    // steady part. With volume 0.5 the input 0.5 must come out near 0.25; sound passed through
    // untouched would stay at 0.5 and fail.
    std::vector<float> input(4 * kBlockFrames, 0.5f), out2;
    host.Run(input.data(), static_cast<uint32_t>(input.size()), &out2);
    EXPECT_NEAR(out2.back(), 0.25f, 0.01f);  // half the input: the instance in use is the library
}

// ---- lv2apply against fxhost ----

struct ApplyCase {
    const char *what;
    int channels;
    Settings settings;
};

class Lv2apply : public ::testing::TestWithParam<ApplyCase> {};

// lv2apply renders the input through the plugin with the controls given.
std::vector<float> PluginRender(const std::string &input, int channels, const Settings &settings,
                                const std::string &tag) {
    // Only the given settings go on the command line; lv2apply takes the rest from the defaults in
    // the bundle. That way the bundle's defaults are tested along with the plugin, since
    // FxhostSets fills in its own from the table.
    const std::string output = TempDir() + "/" + tag + "-out.wav";
    std::vector<std::string> args = {LV2APPLY_PROGRAM, "-i", input, "-o", output};
    for (const auto &[symbol, value] : settings) {
        args.push_back("-c");
        args.push_back(symbol);
        // std::to_string writes six decimals, so 0.55f is passed on as "0.550000".
        args.push_back(std::to_string(value));
    }
    args.push_back(channels == 1 ? lv2fx::kMonoUri : lv2fx::kStereoUri);
    const std::string log = TempDir() + "/" + tag + ".log";
    std::map<std::string, std::string> env = {{"LV2_PATH", QUONIX_LV2_DIR}};
    // A sanitizer build: lv2apply loads instrumented objects, so it needs the
    // runtimes first; its own leaks are not ours to report.
    if (const char *preload = getenv("QUONIX_PRELOAD"); preload != nullptr && *preload != '\0') {
        env["LD_PRELOAD"] = preload;
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";
    }
    EXPECT_EQ(Spawn(args, log, env), 0) << ReadText(log);
    std::vector<float> plugin;
    int got = 0;
    EXPECT_TRUE(lv2test::ReadFloats(output, &plugin, &got, nullptr)) << ReadText(log);
    EXPECT_EQ(got, channels);
    return plugin;
}

TEST_P(Lv2apply, RendersWhatFxhostRenders) {
    // The same input file goes through both programs: first the plugin in lv2apply, then fxhost
    // with the equivalent --set list.
    const ApplyCase &c = GetParam();
    // The hash stands in for the description, which has spaces and commas that do not belong in a
    // file name; the channel count in front separates mono from stereo files.
    const std::string tag = std::string("apply-") + std::to_string(c.channels) + "-" +
                            std::to_string(std::hash<std::string>{}(c.what) % 100000);
    const std::string input = TempDir() + "/" + tag + "-in.wav";
    ASSERT_TRUE(lv2test::WriteFloats(input, Noise(kRate, c.channels, 7), c.channels, kRate));
    const std::vector<float> plugin = PluginRender(input, c.channels, c.settings, tag);
    // PluginRender reports its errors with EXPECT and returns regardless. Stopping here keeps a
    // failed render from being followed by a misleading comparison of samples.
    ASSERT_FALSE(HasFailure());
    ExpectSameSound(plugin, FxhostRaw(input, FxhostSets(c.settings), tag), c.channels, c.what);
}

// The plugin sends every control, the untouched ones at their defaults; those
// are the library's own starting values, so it sounds like an instance that
// was sent only the switches.
TEST(Lv2Defaults, FreshPluginSoundsLikeAFreshInstance) {
    const std::string input = TempDir() + "/defaults-in.wav";
    ASSERT_TRUE(lv2test::WriteFloats(input, Noise(kRate, 2, 5), 2, kRate));
    // Both modes need a run of their own, because each has its own set of rows and defaults.
    for (int mode : {1, 2}) {
        Settings switches = {{"mode", static_cast<float>(mode)}};
        std::vector<std::string> sets = {"--set", "mode=" + std::to_string(mode)};
        for (const lv2fx::Port &p : kPorts) {
            // Only the switches of the current mode are collected. They are turned on in both
            // lists, so that the modules run and a wrong default becomes audible instead of hiding
            // behind a module that is off.
            if (p.range.kind != lv2fx::Kind::Toggle || !lv2fx::ActiveIn(*p.row, mode)) continue;
            if (p.row->target == params::Target::ConvolverEnable) continue;  // no kernel here
            switches[lv2fx::PortSymbol(p)] = 1;
            sets.insert(sets.end(), {"--set", lv2fx::PortName(p) + "=1"});
        }
        const std::string tag = "defaults-" + std::to_string(mode);
        const std::vector<float> plugin = PluginRender(input, 2, switches, tag);
        ASSERT_FALSE(HasFailure());
        // fxhost gets the short list here and not the one from FxhostSets. A default in the table
        // that differs from the library's starting value therefore shows as a difference in sound.
        ExpectSameSound(plugin, FxhostRaw(input, sets, tag), 2, "mode " + std::to_string(mode) + ", defaults");
    }
}

// The speaker case also sets two headphone equalizer controls, which must have no effect in mode
// 2. The last case gives no settings at all, so its mode is the table's default.
INSTANTIATE_TEST_SUITE_P(Settings, Lv2apply,
                         ::testing::Values(ApplyCase{"headphone chain, every fixed-point module",
                                                     2,
                                                     {{"mode", 1},
                                                      {"headphone_eq_enable", 1},
                                                      {"headphone_eq_band_0", 4.5f},
                                                      {"headphone_eq_band_3", -3.5f},
                                                      {"headphone_eq_band_9", 2},
                                                      {"headphone_stereo_enable", 1},
                                                      {"headphone_stereo_widen", 0.3f},
                                                      {"headphone_stereo_depth", 150},
                                                      {"headphone_diff_surround_enable", 1},
                                                      {"headphone_diff_surround_delay", 4},
                                                      {"headphone_reverb_enable", 1},
                                                      {"headphone_reverb_room_size", 0.55f},
                                                      {"headphone_reverb_wet", 0.2f},
                                                      {"headphone_gain_enable", 1},
                                                      {"headphone_dynamic_enable", 1},
                                                      {"headphone_dynamic_x_split_0", 55},
                                                      {"headphone_bass_enable", 1},
                                                      {"headphone_bass_speaker", 80},
                                                      {"headphone_bass_factor", 0.5f},
                                                      {"headphone_clarity_enable", 1},
                                                      {"headphone_clarity_amount", 0.5f},
                                                      {"headphone_crossfeed_enable", 1},
                                                      {"headphone_crossfeed_preset", 1},
                                                      {"headphone_master_volume", 0.9f},
                                                      {"headphone_master_balance", 0.2f},
                                                      {"headphone_master_limiter", 1}}},
                                           ApplyCase{"speaker chain",
                                                     2,
                                                     {{"mode", 2},
                                                      {"speaker_eq_enable", 1},
                                                      {"speaker_eq_band_0", -9},
                                                      {"speaker_eq_band_4", 3},
                                                      {"speaker_reverb_enable", 1},
                                                      {"speaker_reverb_room_size", 0.3f},
                                                      {"speaker_reverb_wet", 0.1f},
                                                      {"speaker_correction_enable", 1},
                                                      {"speaker_gain_enable", 1},
                                                      {"speaker_gain_ratio", 0.5f},
                                                      {"speaker_gain_max_gain", 2},
                                                      {"speaker_master_volume", 1.2f},
                                                      {"headphone_eq_enable", 1},
                                                      {"headphone_eq_band_0", 12}}},
                                           ApplyCase{"mono headphone chain",
                                                     1,
                                                     {{"mode", 1},
                                                      {"headphone_eq_enable", 1},
                                                      {"headphone_eq_band_2", 6},
                                                      {"headphone_bass_enable", 1},
                                                      {"headphone_bass_mode", 1},
                                                      {"headphone_clarity_enable", 1},
                                                      {"headphone_clarity_mode", 2},
                                                      {"headphone_clarity_amount", 0.8f},
                                                      {"headphone_master_volume", 0.5f}}},
                                           ApplyCase{"headphone surround in the float stage",
                                                     2,
                                                     {{"mode", 1},
                                                      {"headphone_surround_enable", 1},
                                                      {"headphone_surround_level", 2},
                                                      {"headphone_eq_enable", 1},
                                                      {"headphone_eq_band_5", 2}}},
                                           ApplyCase{"pass-through", 2, {}}),
                         [](const ::testing::TestParamInfo<ApplyCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique within the suite; two descriptions
                             // that differ just in punctuation would collide.
                             std::string name = info.param.what;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// ---- the worker, the state and the presets, in a lilv host ----

// A stereo kernel of decaying noise, and files that must not load.
std::string MakeKernel() {
    // The content is the same at each call, so tests may write it again under the same path. There
    // are 3000 interleaved samples, and the decay runs over the sample index: the last one is
    // scaled by about e to the -5, less than one hundredth.
    const std::string path = TempDir() + "/kernel.wav";
    std::vector<float> k(1500 * 2);
    uint32_t x = 99;
    for (size_t i = 0; i < k.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        k[i] = static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f * 0.4f *
               std::exp(-static_cast<float>(i) / 600.0f);
    }
    // A strong first sample on the left channel only, so the kernel treats the two channels
    // differently.
    k[0] = 0.7f;
    EXPECT_TRUE(lv2test::WriteFloats(path, k, 2, kRate));
    return path;
}

// A single 1 followed by zeros: convolving with it leaves the samples as they are. What remains to
// be measured is the delay of the convolver stage itself, without any smearing of the impulse.
std::string MakeIdentityKernel() {
    const std::string path = TempDir() + "/identity.wav";
    std::vector<float> k(16, 0.0f);
    k[0] = 1.0f;
    EXPECT_TRUE(lv2test::WriteFloats(path, k, 1, kRate));
    return path;
}

void Apply(Host &host, const Settings &s) {
    for (const auto &[symbol, value] : s) host.Set(symbol, value);
}

// Renders in host blocks of 1 to 8192 frames, a different size every call.
std::vector<float> Render(Host &host, const std::vector<float> &input, uint32_t seed,
                          const std::map<size_t, std::string> &kernelAt = {}) {
    // Collects the output of all calls in one vector; it counts on Host::Run appending to it. The
    // seed chooses the sequence of block sizes, so the same input rendered with two seeds must
    // still give the same sound.
    std::vector<float> out;
    const int ch = host.channels();
    const size_t frames = input.size() / ch;
    uint32_t x = seed;
    size_t at = 0;
    while (at < frames) {
        x = x * 1664525u + 1013904223u;
        // Gives 1 to 8192 frames; about one call in five is then replaced by a block of 1 to 7.
        uint32_t n = (x >> 8) % 8192 + 1;
        if (x % 5 == 0) n = (x >> 4) % 7 + 1;  // runs of tiny blocks too
        // Cuts the last block to what is left, so that the input is read exactly to its end and
        // not beyond.
        n = static_cast<uint32_t>(std::min<size_t>(n, frames - at));
        // Sends a kernel just before the block that contains its frame: with at = 1000 and n =
        // 500, frames 1000 to 1499 match. The blocks do not overlap, so each request goes out
        // once.
        for (const auto &[frame, path] : kernelAt)
            if (frame >= at && frame < at + n) host.SetKernel(path);
        host.Run(input.data() + at * ch, n, &out);
        at += n;
    }
    return out;
}

// The chain shared by the kernel test and the state test. Equalizer and reverb are on as well, so
// the convolver is heard among fixed-point modules and not by itself.
const Settings kConvolver = {{"mode", 1},
                             {"headphone_convolver_enable", 1},
                             {"headphone_eq_enable", 1},
                             {"headphone_eq_band_1", 3},
                             {"headphone_reverb_enable", 1},
                             {"headphone_reverb_wet", 0.1f}};

TEST(Lv2Worker, KernelIsHeardAndFilesThatDoNotLoadLeaveItInUse) {
    const std::string kernel = MakeKernel();
    const std::string text = TempDir() + "/not-a-kernel.wav";
    std::ofstream(text) << "not a sound file\n";
    const std::string nan = TempDir() + "/nan-kernel.wav";
    std::vector<float> bad(64, 0.1f);
    // The file is a valid sound file with one value that is not a number, so it has to be refused
    // for its content and not for its format.
    bad[10] = std::nanf("");
    ASSERT_TRUE(lv2test::WriteFloats(nan, bad, 1, kRate));

    const std::vector<float> input = Noise(3 * kRate, 2, 11);
    const std::string wav = TempDir() + "/worker-in.wav";
    ASSERT_TRUE(lv2test::WriteFloats(wav, input, 2, kRate));
    std::vector<std::string> options = FxhostSets(kConvolver);
    options.insert(options.end(), {"--stream-kernel", kernel});
    const std::vector<int16_t> withKernel = FxhostRaw(wav, options, "kernel");
    const std::vector<int16_t> without = FxhostRaw(wav, FxhostSets(kConvolver), "no-kernel");
    size_t differ = 0;
    for (size_t i = 0; i < std::min(withKernel.size(), without.size()); ++i) differ += withKernel[i] != without[i];
    // A guard on the test itself: if the kernel barely changed the sound, the comparison with the
    // plugin would pass even with the kernel missing.
    ASSERT_GT(differ, withKernel.size() / 2) << "the kernel should be heard";

    // The second round runs a host that offers no worker; the plugin must give the same sound and
    // refuse the same files there.
    for (bool worker : {true, false}) {
        Host host(QUONIX_LV2_DIR, lv2fx::kStereoUri, kRate, worker);
        ASSERT_TRUE(host.ok());
        Apply(host, kConvolver);
        host.SetKernel(kernel);
        host.Run(nullptr, 0, nullptr);  // the worker builds before the first frame
        // Drops what was logged while the good kernel was loading, so that the count below covers
        // the three bad files alone.
        host.log().clear();
        // The bad files arrive after half a second, one second and two seconds of a three-second
        // sound. The whole output is compared with the good kernel's render, so even a short gap
        // around a refusal would be found.
        const std::vector<float> out =
            Render(host, input, 5, {{kRate / 2, "/nonexistent/room.wav"}, {kRate, text}, {2 * kRate, nan}});
        ExpectSameSound(out, withKernel, 2, worker ? "with the worker" : "without a worker");
        int refused = 0;
        // Adds one for each line with the message; three files must give exactly three refusals.
        for (const std::string &line : host.log()) refused += line.find("kernel not loaded") != std::string::npos;
        EXPECT_EQ(refused, 3) << (host.log().empty() ? "" : host.log().front());
        // The answer to the question comes during a run, so a run without frames follows. It must
        // name the good kernel, not the path that was asked for last.
        host.AskKernel();
        host.Run(nullptr, 0, nullptr);
        EXPECT_EQ(host.notifiedKernel(), kernel);
    }
}

TEST(Lv2Worker, LatencyPortIsTheDelayOfAnImpulse) {
    const std::string identity = MakeIdentityKernel();
    struct Case {
        Settings settings;
        bool kernel;
        int latency;
    };
    // The extra delay when sound passes through the float stage: the larger block has to fill in
    // place of the plugin's own.
    const int floatStage = lv2fx::kFloatBlockFrames - kBlockFrames;
    // The extra delay is expected only when the convolver of the active mode is on and a kernel is
    // loaded. The third case lacks the kernel, and the last one switches on the headphone
    // convolver in speaker mode, so both keep the shorter latency.
    const std::vector<Case> cases = {
        {{{"mode", 0}}, false, kBlockFrames},
        {{{"mode", 1}}, false, kBlockFrames + 255},
        {{{"mode", 1}, {"headphone_convolver_enable", 1}}, false, kBlockFrames + 255},
        {{{"mode", 1}, {"headphone_convolver_enable", 1}}, true, kBlockFrames + 255 + floatStage},
        {{{"mode", 2}, {"speaker_convolver_enable", 1}}, true, kBlockFrames + 255 + floatStage},
        {{{"mode", 2}, {"headphone_convolver_enable", 1}}, true, kBlockFrames + 255},
    };
    for (const Case &c : cases) {
        Host host(QUONIX_LV2_DIR, lv2fx::kStereoUri, kRate);
        ASSERT_TRUE(host.ok());
        Apply(host, c.settings);
        if (c.kernel) host.SetKernel(identity);
        host.Run(nullptr, 0, nullptr);
        std::vector<float> input(2 * 20000, 0.0f);
        // The impulse sits at frame 1000 on both channels, which is index 2000 and 2001 in the
        // interleaved input.
        input[2 * 1000] = input[2 * 1000 + 1] = 0.5f;
        std::vector<float> out;
        // Blocks of 700 frames; 28 of them make 19600, and the last call carries the remaining
        // 400.
        for (size_t at = 0; at < 20000; at += 700)
            host.Run(input.data() + 2 * at, static_cast<uint32_t>(std::min<size_t>(700, 20000 - at)), &out);
        // Looks for the first sample that reaches half the height of the impulse, so low-level
        // output ahead of it does not count. An index divided by two is a frame, and taking off
        // 1000 leaves the delay.
        size_t first = 0;
        while (first < out.size() && std::fabs(out[first]) < 0.25f) ++first;
        // Two separate checks: the number that the port reports, and on the next line the delay
        // measured in the sound. Hosts compensate by the first, so the two must agree.
        EXPECT_EQ(host.Latency(), c.latency) << "case with latency " << c.latency;
        EXPECT_EQ(static_cast<int>(first / 2) - 1000, c.latency) << "case with latency " << c.latency;
    }
}

TEST(Lv2State, SavedStateRestoresEveryControlAndTheKernel) {
    const std::string kernel = MakeKernel();
    const std::vector<float> input = Noise(kRate, 2, 3);
    const std::string wav = TempDir() + "/state-in.wav";
    ASSERT_TRUE(lv2test::WriteFloats(wav, input, 2, kRate));
    std::vector<std::string> options = FxhostSets(kConvolver);
    options.insert(options.end(), {"--stream-kernel", kernel});
    const std::vector<int16_t> reference = FxhostRaw(wav, options, "state");

    // Declared outside the inner block because the first host ends with it. The second host starts
    // fresh, and all it learns of the first comes through this text.
    std::string text;  // the state as a host writes it to disk
    std::vector<float> saved;
    {
        Host host(QUONIX_LV2_DIR, lv2fx::kStereoUri, kRate);
        ASSERT_TRUE(host.ok());
        Apply(host, kConvolver);
        host.SetKernel(kernel);
        host.Run(nullptr, 0, nullptr);
        // The output is discarded; the run only makes sure that the state is saved from an
        // instance that has already processed sound.
        Render(host, input, 1);
        for (const lv2fx::Port &p : kPorts) saved.push_back(host.Get(lv2fx::PortSymbol(p)));
        // lilv fetches the port values through Host::GetValue, with the host as its user data, and
        // asks the instance itself for the rest. The features passed along are what the plugin's
        // save call gets to work with.
        LilvState *state = lilv_state_new_from_instance(host.plugin(), host.instance(), host.map(), nullptr, nullptr,
                                                        nullptr, (TempDir() + "/state").c_str(), Host::GetValue, &host,
                                                        LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, host.features());
        ASSERT_NE(state, nullptr);
        char *written =
            lilv_state_to_string(host.world(), host.map(), host.unmap(), state, "urn:quonix:test:state", nullptr);
        ASSERT_NE(written, nullptr);
        text = written;
        // lilv allocated the string, so it goes back through lilv_free once it has been copied.
        lilv_free(written);
        lilv_state_free(state);
    }
    // The kernel has to be in the state by its path; checking the text here separates an error in
    // saving from one in restoring.
    EXPECT_NE(text.find(kernel), std::string::npos) << text;
    Host host(QUONIX_LV2_DIR, lv2fx::kStereoUri, kRate);
    ASSERT_TRUE(host.ok());
    LilvState *state = lilv_state_new_from_string(host.world(), host.map(), text.c_str());
    ASSERT_NE(state, nullptr);
    // The port values arrive through Host::SetValue and the plugin's own part through its state
    // interface. All of this happens before the new instance's first run, as when a host opens a
    // session.
    lilv_state_restore(state, host.instance(), Host::SetValue, &host, 0, host.features());
    lilv_state_free(state);
    // Exact equality, so no control may lose digits on its way through the text. The index works
    // because saved was filled in the order of kPorts.
    for (int i = 0; i < kControlPorts; ++i) EXPECT_EQ(host.Get(lv2fx::PortSymbol(kPorts[i])), saved[i]);
    host.Run(nullptr, 0, nullptr);
    // Another seed than in the first host, so the block sizes differ and the result cannot depend
    // on them.
    ExpectSameSound(Render(host, input, 2), reference, 2, "restored");
    host.AskKernel();
    host.Run(nullptr, 0, nullptr);
    EXPECT_EQ(host.notifiedKernel(), kernel);
}

// The parameter is the preset's file name without its extension; it is also the last part of the
// preset's URI in the bundle.
class Lv2Preset : public ::testing::TestWithParam<const char *> {};

TEST_P(Lv2Preset, SoundsAsFxhostWithThePresetFile) {
    const std::string file = std::string(DQX_SOURCE_DIR "/presets/") + GetParam() + ".json";
    const std::vector<float> input = Noise(kRate, 2, 21);
    const std::string wav = TempDir() + "/preset-" + GetParam() + ".wav";
    ASSERT_TRUE(lv2test::WriteFloats(wav, input, 2, kRate));
    // The reference reads the JSON file itself, while the host below loads the preset from the
    // bundle. Equal sound shows that the bundle's version carries the same settings.
    const std::vector<int16_t> reference = FxhostRaw(wav, {"--preset", file}, std::string("preset-") + GetParam());

    Host host(QUONIX_LV2_DIR, lv2fx::kStereoUri, kRate);
    ASSERT_TRUE(host.ok());
    const std::string uri = std::string(lv2fx::kStereoUri) + ":preset:" + GetParam();
    LilvNode *node = lilv_new_uri(host.world(), uri.c_str());
    // The manifest usually only points to where a preset is described. lilv has to load that
    // description first, or the state could not be built from the world.
    lilv_world_load_resource(host.world(), node);
    LilvState *state = lilv_state_new_from_world(host.world(), host.map(), node);
    lilv_node_free(node);
    ASSERT_NE(state, nullptr) << uri;
    lilv_state_restore(state, host.instance(), Host::SetValue, &host, 0, host.features());
    lilv_state_free(state);
    host.Run(nullptr, 0, nullptr);
    ExpectSameSound(Render(host, input, 9), reference, 2, GetParam());
}

// The lv2info test has its own list of the same four names, so a new preset has to be entered in
// both.
INSTANTIATE_TEST_SUITE_P(Shipped, Lv2Preset,
                         ::testing::Values("headphone-balanced", "headphone-bass", "headphone-spacious",
                                           "speaker-small"));

// ---- PipeWire itself ----

// A program in the background, stopped by its process ID.
struct Background {
    // -1 means that nothing is running. A failed fork leaves the same value, so Stop has nothing
    // to do in either case.
    pid_t pid = -1;
    Background(const std::vector<std::string> &args, const std::string &outFile,
               const std::map<std::string, std::string> &env)
        : pid(Start(args, outFile, env, true)) {}
    void Stop(int sig = SIGTERM) {
        if (pid <= 0) return;
        // The wait after the signal has no time limit and collects the child, so files it was
        // writing are finished when Stop returns. Resetting the ID makes a second call, such as
        // the one from the destructor, do nothing.
        kill(pid, sig);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    // Stops the program also when a failed ASSERT leaves the test early; locals are destroyed in
    // reverse order, so the programs started last go first.
    ~Background() { Stop(); }
};

bool Executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// Polls `pw-link` until its listing holds text (ten seconds at most).
bool WaitForLink(const std::string &option, const std::string &text, const std::map<std::string, std::string> &env) {
    const std::string out = TempDir() + "/pw-link.txt";
    // 200 pauses of 50 milliseconds make ten seconds, with the run time of pw-link on top. Its
    // exit status is not looked at, since it may well fail while the server is still starting.
    for (int i = 0; i < 200; ++i) {
        Spawn({"/usr/bin/pw-link", option}, out, env);
        if (ReadText(out).find(text) != std::string::npos) return true;
        usleep(50000);
    }
    return false;
}

TEST(Lv2PipeWire, ShippedFilterChainSinkSoundsAsFxhost) {
    for (const char *program : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon", "/usr/bin/pw-play",
                                "/usr/bin/pw-record", "/usr/bin/pw-link"})
        if (!Executable(program)) GTEST_SKIP() << program << " is not installed";
    // A private PipeWire: its own runtime folder and bus, a null sink as the
    // only output, the session manager that links the filter-chain to it.
    const std::string dir = TempDir() + "/pw";
    // mkdir makes one level at a time, so each parent stands before its children in the list. The
    // mode 0700 is what a runtime folder needs: access for its owner alone.
    for (const char *sub : {"", "/config", "/state", "/client", "/client/client.conf.d"})
        mkdir((dir + sub).c_str(), 0700);
    // 44100 is the only rate allowed, so nothing is resampled on the way, and channel volumes are
    // kept off the monitor that is recorded later. The stream is a temporary that closes at the
    // end of the statement, so the file is complete before the server starts.
    std::ofstream(dir + "/server.conf") << R"(context.properties = {
    core.daemon = true  core.name = pipewire-0  support.dbus = false  mem.allow-mlock = false
    default.clock.rate = 44100  default.clock.allowed-rates = [ 44100 ]
    default.clock.quantum = 1024  default.clock.min-quantum = 32  default.clock.max-quantum = 8192 }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert  support.* = support/libspa-support }
context.modules = [
    { name = libpipewire-module-protocol-native } { name = libpipewire-module-access }
    { name = libpipewire-module-metadata } { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node } { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory } ]
context.objects = [
    { factory = metadata args = { metadata.name = default } }
    { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver
          node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = adapter args = { factory.name = support.null-audio-sink node.name = test_sink
          media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = 44100 node.group = pipewire.dummy
          object.linger = true monitor.channel-volumes = false
          adapter.auto-port-config = { mode = dsp monitor = true position = preserve } } } ]
)";
    // Just the modules a client needs. The filter-chain is not named here; it comes with the
    // drop-in file that PipeWire reads from client.conf.d beside this one.
    std::ofstream(dir + "/client/client.conf") << R"(context.properties = { support.dbus = false }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert  support.* = support/libspa-support }
context.modules = [ { name = libpipewire-module-protocol-native } { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter } ]
)";
    // The shipped configuration, as it stands, as a drop-in of the client.
    const std::string example = ReadText(DQX_SOURCE_DIR "/examples/pipewire/quonix-sink.conf");
    // An unreadable example gives an empty text. It would otherwise show up much later as a sink
    // that never appears.
    ASSERT_FALSE(example.empty());
    std::ofstream(dir + "/client/client.conf.d/quonix-sink.conf") << example;

    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", dir},
                                                    {"PIPEWIRE_RUNTIME_DIR", dir},
                                                    {"XDG_CONFIG_HOME", dir + "/config"},
                                                    {"XDG_STATE_HOME", dir + "/state"},
                                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/bus"},
                                                    {"LV2_PATH", QUONIX_LV2_DIR},
                                                    {"PIPEWIRE_DEBUG", "1"}};
    // The order matters: the bus comes first, then the server. The session manager starts once the
    // null sink exists, and the filter-chain, which it has to link, comes last.
    Background bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir + "/bus"},
                   dir + "/bus.log", env);
    Background server({"/usr/bin/pipewire", "-c", dir + "/server.conf"}, dir + "/server.log", env);
    ASSERT_TRUE(WaitForLink("-i", "test_sink:playback_FL", env)) << ReadText(dir + "/server.log");
    Background session({"/usr/bin/wireplumber"}, dir + "/session.log", env);
    std::map<std::string, std::string> clientEnv = env;
    // Only the filter-chain process gets this folder; the other programs keep their installed
    // configuration.
    clientEnv["PIPEWIRE_CONFIG_DIR"] = dir + "/client";
    if (const char *preload = getenv("QUONIX_PRELOAD"); preload != nullptr && *preload != '\0') {
        clientEnv["LD_PRELOAD"] = preload;  // the plugin is instrumented, PipeWire is not
        clientEnv["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";
    }
    Background chain({"/usr/bin/pipewire", "-c", "client.conf"}, dir + "/chain.log", clientEnv);
    // The newline and the arrow follow pw-link's own layout, so this waits for the link between
    // the two ports and not merely for their names.
    ASSERT_TRUE(WaitForLink("-l", "effect_output.quonix:output_FL\n  |-> test_sink:playback_FL", env))
        << ReadText(dir + "/chain.log") << ReadText(dir + "/session.log");

    // A second of silence after the sound: the player may stop before its
    // last cycles are out, and then the cut falls into the silence.
    std::vector<float> input = Noise(2 * kRate, 2, 31);
    // Counts samples: 2 * kRate of them are one second of stereo, after the two seconds of noise.
    input.resize(input.size() + 2 * kRate, 0.0f);
    const std::string in = dir + "/in.wav", rec = dir + "/rec.wav";
    ASSERT_TRUE(lv2test::WriteFloats(in, input, 2, kRate));
    Background recorder({"/usr/bin/pw-record", "-P", "stream.capture.sink=true", "--target", "test_sink", "--rate",
                         "44100", "--channels", "2", "--format", "f32", rec},
                        dir + "/record.log", env);
    // Playing starts only after the recorder is attached to the sink's monitor; otherwise the
    // beginning of the sound could be missing from the recording.
    ASSERT_TRUE(WaitForLink("-l", "test_sink:monitor_FL\n  |-> ", env)) << ReadText(dir + "/record.log");
    ASSERT_EQ(Spawn({"/usr/bin/pw-play", "--target", "effect_input.quonix", in}, dir + "/play.log", env), 0)
        << ReadText(dir + "/play.log");
    // The effect's delay and the last cycles still have to come out.
    usleep(600000);
    // SIGINT is what Ctrl-C sends and is the usual way to end a recording. Stop also waits for the
    // exit, so the file is no longer being written when it is read below.
    recorder.Stop(SIGINT);
    // Switching presets on the running sink, as the README says.
    ASSERT_EQ(Spawn({DQX_SOURCE_DIR "/examples/pipewire/quonix-preset.sh", "speaker-small"}, dir + "/preset.log", env),
              0)
        << ReadText(dir + "/preset.log");
    Spawn({"/usr/bin/pw-dump"}, dir + "/dump.json", env);
    const std::string dump = ReadText(dir + "/dump.json");
    const std::string props = ReadText(std::string(QUONIX_LV2_DIR) + "/quonix-fx.lv2/pipewire-speaker-small.props");
    for (const char *symbol : {"mode", "speaker_eq_band_0", "speaker_correction_enable"}) {
        // The value the preset file gives, and the one the running sink reports.
        const std::regex pattern(std::string("\"quonix:") + symbol + "\",?\\s*([-0-9.e]+)");
        // The matches point into props and dump and do not copy, so both strings have to outlive
        // them. The optional comma in the pattern lets it fit the props file as well as the dump,
        // which may separate name and value differently.
        std::smatch sent, running;
        ASSERT_TRUE(std::regex_search(props, sent, pattern)) << symbol;
        ASSERT_TRUE(std::regex_search(dump, running, pattern)) << symbol;
        EXPECT_FLOAT_EQ(std::stof(running[1]), std::stof(sent[1])) << symbol;
    }
    // The client goes first, then the session manager, the server and the bus, the reverse of the
    // order in which they were started.
    chain.Stop();
    session.Stop();
    server.Stop();
    bus.Stop();

    // What fxhost renders with the example's controls.
    Settings settings;
    // Takes pairs of the shape "mode" = 1 from the example. The names are port symbols, so the
    // result can be used directly as Settings.
    const std::regex control("\"([a-z0-9_]+)\"\\s*=\\s*([-0-9.]+)");
    const size_t block = example.find("control = {");
    ASSERT_NE(block, std::string::npos);
    // Cuts from the start of the block to its first closing brace, so quoted names elsewhere in
    // the file are not mistaken for controls.
    const std::string controls = example.substr(block, example.find('}', block) - block);
    for (auto it = std::sregex_iterator(controls.begin(), controls.end(), control); it != std::sregex_iterator(); ++it)
        settings[(*it)[1]] = std::stof((*it)[2]);
    // Guards the parsing: if the layout of the example changed and the pattern found nothing,
    // fxhost would run on plain defaults.
    ASSERT_GT(settings.size(), 3u);
    const std::vector<int16_t> reference = FxhostRaw(in, FxhostSets(settings), "pipewire");

    std::vector<float> recorded;
    int channels = 0;
    ASSERT_TRUE(lv2test::ReadFloats(rec, &recorded, &channels, nullptr)) << ReadText(dir + "/record.log");
    ASSERT_EQ(channels, 2);
    // The recording starts before the sound reaches it: line both up at
    // their first sample that is not silence.
    size_t r0 = 0, e0 = 0;
    while (r0 < recorded.size() && recorded[r0] == 0.0f) ++r0;
    while (e0 < reference.size() && reference[e0] == 0) ++e0;
    // Steps back to the start of the frame: 1001 becomes 1000. If the left sample happens to be
    // zero where the sound starts, the comparison still begins with the left channel in both.
    r0 -= r0 % 2;
    e0 -= e0 % 2;
    ASSERT_LT(r0, recorded.size()) << "nothing came out of the sink";
    // 2 * (88200 + 22050) = 220500 samples, out of 264600 in the input. The last half second of
    // silence is left out, since the recording may be cut there.
    const size_t compare = 2 * (2 * kRate + kRate / 2);  // the sound and half a second of its tail
    ASSERT_GE(recorded.size() - r0, compare) << "the recording is shorter than the sound";
    // The same exact count as in ExpectSameSound, but at the two offsets found above, because the
    // lead of a live recording is not known beforehand.
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < compare; ++i)
        if (recorded[r0 + i] != reference[e0 + i] / 32768.0f && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first difference at sample " << first << ": PipeWire " << recorded[r0 + first] * 32768.0f
                          << ", fxhost " << reference[e0 + first];
}

}  // namespace
