// Outputs of every command: what the name points at, files the command reads,
// a failed or interrupted run, formats, plots and the text that goes into them.
#ifdef FXHOST_PROGRAM

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include <png.h>
#include <sndfile.h>

#include "FxhostRun.h"

namespace fxhosttest {
namespace {

// Sine computes its phase from this rate, so a file made from it has its stated frequency only if
// it is written at kRate too.
constexpr int kRate = 44100;

const char kSettings[] =
    "Preamp: -3.0 dB\n"
    "Filter 1: ON PK Fc 1000 Hz Gain 2.0 dB Q 1.00\n";

bool IsFifo(const std::string &path) {
    // lstat looks at the name itself. With stat, a link pointing at a FIFO would pass for the
    // FIFO, and a missing file gives false either way.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool IsLink(const std::string &path) {
    // stat would follow the link and report its target, so S_ISLNK could not be true. lstat also
    // finds a link whose target doesn't exist yet.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Format of a sound file as libsndfile reads it, 0 when it does not read.
int FormatOf(const std::string &path, sf_count_t *frames = nullptr) {
    // libsndfile wants the format field to be 0 when it opens a file for reading, and fills info
    // from the header. The copy in info stays valid after sf_close. When the open fails, *frames
    // keeps the caller's value.
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return 0;
    sf_close(f);
    if (frames) *frames = info.frames;
    return info.format;
}

// Rows of a tab-separated curve file: frequency and the values.
std::vector<std::vector<double>> Rows(const std::string &path) {
    std::vector<std::vector<double>> rows;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        // Comment and blank lines give no row. In the rows that are kept, reading stops at the
        // first field that isn't a number, so a row can be shorter than its line, or empty.
        // Callers that index a row rely on the file holding numbers.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<double> row;
        for (double v; fields >> v;) row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

// A decoded plot as ReadPng fills it: three bytes for each pixel, row after row from the top with
// no padding. Count and LeftMargin compute their offsets from that layout.
struct Picture {
    int width = 0, height = 0;
    std::vector<png_byte> rgb;
    // Pixels within tolerance of a colour.
    int Count(int r, int g, int b, int tolerance) const {
        int n = 0;
        // The bytes are promoted to int before the subtraction, so a difference may be negative
        // and abs works. The tolerance applies to red, green and blue separately: a pixel off by
        // 40 in two of them still counts at tolerance 40.
        for (size_t i = 0; i + 2 < rgb.size(); i += 3)
            n += std::abs(rgb[i] - r) <= tolerance && std::abs(rgb[i + 1] - g) <= tolerance &&
                 std::abs(rgb[i + 2] - b) <= tolerance;
        return n;
    }
    // The columns left of x, as bytes.
    std::string LeftMargin(int x) const {
        // Row y starts at byte y * width * 3, and x * 3 bytes are taken from it. x must not exceed
        // width: the copy would run into the next row, and past the buffer on the last one.
        std::string s;
        for (int y = 0; y < height; ++y)
            s.append(reinterpret_cast<const char *>(rgb.data()) + static_cast<size_t>(y) * width * 3, x * 3);
        return s;
    }
};

bool ReadPng(const std::string &path, Picture *p) {
    // libpng's simplified reader works in two steps. The first call reads the header, for which
    // version must be set and the rest zero. The format is chosen next, because PNG_IMAGE_SIZE
    // depends on it, and the second call converts the pixels into the buffer. Row stride 0 means
    // tightly packed rows, as Picture expects.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    p->rgb.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, p->rgb.data(), 0, nullptr)) return false;
    p->width = static_cast<int>(image.width);
    p->height = static_cast<int>(image.height);
    return true;
}

// Frames are counted per channel and the channels are interleaved with the same value in each, so
// 2 * kRate frames are two seconds whatever the channel count. The cast comes before the
// multiplication so that the size isn't computed in int.
std::vector<float> Sine(double hz, double amplitude, int frames, int channels) {
    std::vector<float> s(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[static_cast<size_t>(i) * channels + c] = static_cast<float>(amplitude * sin(2 * M_PI * hz * i / kRate));
    return s;
}

// Gives each test a folder with one small input of every kind the commands read: sound, settings
// text, preset and kernel. Snapshot before and after a run shows whether the run touched the
// folder.
class OutputTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // A skip raised in the base SetUp returns from that function only, so it has to be checked
        // here before files are written.
        if (IsSkipped()) return;
        // 4000 interleaved samples in two channels are 2000 frames. Tests below expect 4000 from
        // ReadWav and 2000 from libsndfile's frame count.
        WriteWav(Path("good.wav"), kRate, 2, std::vector<short>(4000, 1000));
        WriteText("phones.txt", kSettings);
        WriteText("preset.json", "{\"name\": \"p\", \"settings\": {\"mode\": 1}}\n");
        // One full-scale sample at frame 0 in both channels and silence after it: convolving with
        // this kernel leaves a signal unchanged.
        std::vector<float> kernel(64 * 2, 0.0f);
        kernel[0] = kernel[1] = 1.0f;
        WriteFloatWav(Path("kernel.wav"), kRate, 2, kernel);
    }
    // Digests of every file in the folder.
    std::map<std::string, std::string> Snapshot() const {
        // Names map to digests, so comparing two snapshots reveals a file that was added, removed
        // or altered.
        std::map<std::string, std::string> files;
        for (const std::string &f : Files()) files[f] = FileDigest(Path(f));
        return files;
    }
};

TEST_F(OutputTest, FifoDeviceLinkAndStandardOutputAreWrittenAsWhatTheyAre) {
    // A FIFO stays a FIFO, and its reader gets the whole file.
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until somebody opens it for reading, so the reader has to
    // be running before the program is. The child leaves through _exit, which keeps it from
    // running the test program's own exit handlers or flushing its copied buffers.
    pid_t reader = fork();
    if (reader == 0) {
        int in = open(Path("pipe").c_str(), O_RDONLY);
        int out = open(Path("from-pipe.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char buf[4096];
        // read returns 0 once the last writer has closed the FIFO, which ends the copy.
        for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
            if (write(out, buf, static_cast<size_t>(n)) != n) _exit(1);
        _exit(0);
    }
    RunResult r = Run({"process", Path("good.wav"), Path("pipe"), "--quiet"});
    // A run that replaced the FIFO never opens it: its reader waits for ever.
    int status = 0;
    // Polls for about five seconds at 1 ms a turn. Once this loop has collected the child, the
    // next waitpid finds none and returns -1, so the kill below is reached only while the reader
    // is still waiting.
    for (int i = 0; i < 5000 && waitpid(reader, &status, WNOHANG) == 0; ++i) usleep(1000);
    if (waitpid(reader, &status, WNOHANG) == 0) {
        kill(reader, SIGKILL);
        waitpid(reader, &status, 0);
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(IsFifo(Path("pipe")));
    int rate = 0, channels = 0;
    std::vector<short> samples;
    EXPECT_TRUE(ReadWav(Path("from-pipe.wav"), &rate, &channels, &samples));
    EXPECT_EQ(samples.size(), 4000u);

    // A character device is written, not replaced. Run as root, a faulty
    // program would replace the machine's /dev/null: give it one of its own.
    std::string device = "/dev/null";
    if (geteuid() == 0 && mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) device = Path("null");
    r = Run({"process", Path("good.wav"), device, "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A link keeps being a link; its target (also one yet to be made) gets the file.
    ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory. In run 0 the target doesn't exist yet; in run 1 it is an existing file to be
    // written again.
    ASSERT_EQ(symlink("real/target.wav", Path("link.wav").c_str()), 0);
    for (int run = 0; run < 2; ++run) {
        r = Run({"process", Path("good.wav"), Path("link.wav"), "--quiet"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(IsLink(Path("link.wav")));
        EXPECT_TRUE(ReadWav(Path("real/target.wav"), &rate, &channels, &samples)) << "run " << run;
        EXPECT_EQ(samples.size(), 4000u);
    }
    // Temporary files are recognised by a leading dot, so one left beside the FIFO or the link
    // shows up here.
    for (const std::string &f : Files()) EXPECT_NE(f[0], '.') << "temporary file left: " << f;

    // "-" is standard output, for sound files, plots and presets alike.
    r = Run({"process", Path("good.wav"), "-", "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("RIFF", 0), 0u);
    // The dash must not have been taken as a file name as well.
    EXPECT_EQ(access(Path("-").c_str(), F_OK), -1);
    r = Run({"spectrum", Path("good.wav"), "--output", "-", "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("\x89PNG", 0), 0u);
    r = Run({"import-eq", Path("phones.txt"), "-o", "-", "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{", 0), 0u) << r.out;
    // A plot and a table can't share one stream, so this pair is refused although each of them may
    // go to standard output alone.
    r = Run({"spectrum", Path("good.wav"), "--output", "-", "--data", "-"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("both go to standard output"), std::string::npos) << r.err;
}

TEST_F(OutputTest, NoOutputReplacesAFileTheCommandReads) {
    // Two more names for good.wav: the hard link has a path of its own and shares the inode, the
    // symbolic link resolves to the same file. Comparing path strings would miss both.
    ASSERT_EQ(link(Path("good.wav").c_str(), Path("hard.wav").c_str()), 0);
    ASSERT_EQ(symlink(Path("good.wav").c_str(), Path("soft.wav").c_str()), 0);
    const std::string good = Path("good.wav"), preset = Path("preset.json"), kernel = Path("kernel.wav");
    const std::string phones = Path("phones.txt");
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    // Some cases give --log ahead of --preset, so the comparison has to wait until the whole
    // command line is read. The pair on s.png names a file that doesn't exist yet, so there is no
    // inode to compare. A kernel named through --set counts as read just like one given by its own
    // option.
    const Case cases[] = {
        {{"spectrum", good, "--output", good}, "--output would replace the input"},
        {{"spectrum", good, "--output", Path("s.png"), "--data", good}, "--data would replace the input"},
        {{"spectrum", good, "--output", Path("hard.wav")}, "would replace the input"},
        {{"spectrum", good, "--output", Path("soft.wav")}, "would replace the input"},
        {{"spectrum", good, "--output", Path("s.png"), "--data", Path("s.png")}, "name the same file"},
        {{"response", "--preset", preset, "--output", preset}, "--output would replace the preset"},
        {{"response", "--kernel", kernel, "--output", Path("r.png"), "--data", kernel},
         "--data would replace the kernel"},
        {{"response", "--output", Path("r.png"), "--log", preset, "--preset", preset}, "--log would replace"},
        {{"process", good, preset, "--preset", preset}, "the output would replace the preset"},
        {{"process", good, kernel, "--stream-kernel", kernel}, "the output would replace the kernel"},
        {{"process", good, Path("o.wav"), "--set", "headphone.convolver.kernel=" + kernel, "--log", kernel},
         "--log would replace the kernel"},
        {{"process", good, Path("o.wav"), "--log", good}, "--log would replace the input"},
        {{"process", good, Path("o.wav"), "--log", Path("o.wav")}, "name the same file"},
        {{"status", "--preset", preset, "--log", preset}, "--log would replace the preset"},
        {{"import-eq", phones, "-o", Path("p.json"), "--plot", phones}, "--plot would replace the settings file"},
        {{"import-eq", phones, "-o", Path("p.json"), "--data", phones}, "--data would replace the settings file"},
        {{"import-eq", phones, "-o", Path("p.json"), "--log", phones}, "--log would replace the settings file"},
        {{"import-eq", phones, "-o", Path("p.json"), "--plot", Path("p.json")}, "name the same file"},
    };
    // Taken after the links are made, so that they belong to the expected state. Comparing after
    // each case also shows that a refused command created nothing, such as s.png where only --data
    // was at fault.
    const std::map<std::string, std::string> before = Snapshot();
    for (const Case &c : cases) {
        std::string cmd;
        for (const std::string &a : c.args) cmd += a + " ";
        RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 1) << cmd << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << cmd << " said: " << r.err;
        EXPECT_EQ(Snapshot(), before) << cmd << " changed the folder";
    }
}

TEST_F(OutputTest, FailedImportLeavesEveryEarlierFileAsItWas) {
    WriteText("p.json", "old preset\n");
    WriteText("p.tsv", "old data\n");
    const std::map<std::string, std::string> before = Snapshot();
    // Without gnuplot the plot fails after the fit; nothing may have taken its name.
    RunResult r = Run({"import-eq", Path("phones.txt"), "-o", Path("p.json"), "--data", Path("p.tsv"), "--plot",
                       Path("p.png"), "--quiet"},
                      {"PATH=/nonexistent"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("gnuplot"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(), before);
    // The same command without the plot succeeds, which ties the failure above to gnuplot. The old
    // preset text has no "settings" in it, so finding the word proves that the file was replaced.
    r = Run({"import-eq", Path("phones.txt"), "-o", Path("p.json"), "--data", Path("p.tsv"), "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(ReadFile(Path("p.json")).find("\"settings\""), std::string::npos);
    EXPECT_FALSE(Rows(Path("p.tsv")).empty());
}

TEST_F(OutputTest, LogIsWrittenAndKeepsItsLink) {
    // The link points at a file that doesn't exist yet: real.log has to be created through it, and
    // lib.log has to stay a link.
    ASSERT_EQ(symlink("real.log", Path("lib.log").c_str()), 0);
    RunResult r = Run({"process", Path("good.wav"), Path("o.wav"), "--quiet", "--set", "mode=1", "--log",
                       Path("lib.log")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(IsLink(Path("lib.log")));
    EXPECT_FALSE(ReadFile(Path("real.log")).empty());
    // A failed run still leaves its log: it says why.
    r = Run({"process", Path("good.wav"), Path("o.wav"), "--quiet", "--block", "1000", "--set", "mode=1", "--set",
             "headphone.surround.enable=1", "--log", Path("fail.log")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(access(Path("fail.log").c_str(), F_OK), 0);
}

// Names and texts that would end a gnuplot command and run another one.
const char *const kHostile[] = {
    "a\nsystem(\"touch X\")\nb",
    "a'\nsystem('touch X')\n'b",
    "a\\\nsystem(\"touch X\")\\\nb",
    "a\rsystem(\"touch X\")\rb",
    "a'.system('touch X').'b",
    "a`touch X`b",
};

TEST_F(OutputTest, NoTextReachesThePlotProgramAsCode) {
    // The working directory belongs to the whole test program, so it is saved here and restored at
    // the end. Keep to EXPECT inside the loop: an ASSERT would return before the way back, and
    // later tests would run in this folder.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string hereBefore = here;
    // The payload names X relative to where fxhost runs.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    for (const char *hostile : kHostile) {
        const std::string h = hostile;
        // The payloads contain no slash, so each is a legal file name and can serve as input,
        // settings file and output.
        WriteWav(Path(h + ".wav"), kRate, 1, std::vector<short>(3000, 100));
        WriteText(h + ".txt", kSettings);
        WriteText("named.json", "{\"name\": \"" + std::string() + [&] {
            // JSON allows no raw line ends, quotes or backslashes within a string. Escaping them
            // makes the preset's name decode to exactly the text in h, so the hostile characters
            // arrive unchanged.
            std::string e;
            for (char c : h) {
                if (c == '\n') e += "\\n";
                else if (c == '\r') e += "\\r";
                else if (c == '"' || c == '\\') e += std::string("\\") + c;
                else e += c;
            }
            return e;
        }() + "\", \"settings\": {\"mode\": 0}}\n");
        // Different ways for a text to get into a plot: the input's name, a label, a title, the
        // output's name, the name inside a preset and the name of a settings file.
        const std::vector<std::vector<std::string>> cases = {
            {"spectrum", Path(h + ".wav"), "--output", Path("s.png")},
            {"spectrum", Path("good.wav"), "--label", h, "--output", Path("s.png")},
            {"spectrum", Path("good.wav"), "--title", h, "--output", Path("s.png"), "--data", Path("s.tsv")},
            {"spectrum", Path("good.wav"), "--output", Path(h + ".png")},
            {"response", "--title", h, "--output", Path("r.png"), "--points", "1"},
            {"response", "--preset", Path("named.json"), "--output", Path(h + ".png"), "--points", "1"},
            {"import-eq", Path(h + ".txt"), "-o", Path("p.json"), "--plot", Path("p.png")},
            {"import-eq", Path("phones.txt"), "-o", Path("p.json"), "--plot", Path(h + ".png")},
        };
        for (const auto &args : cases) {
            RunResult r = Run(args);
            std::string cmd;
            for (const std::string &a : args) cmd += a + " ";
            EXPECT_EQ(r.exitCode, 0) << cmd << r.err;
            EXPECT_EQ(access(Path("X").c_str(), F_OK), -1) << "ran a command: " << cmd;
            // Removed after the check, so that one command that created X doesn't make the
            // following ones fail too.
            unlink(Path("X").c_str());
        }
        Picture p;
        // The picture must exist under the exact odd name, so rewriting the name to something
        // harmless would not pass.
        EXPECT_TRUE(ReadPng(Path(h + ".png"), &p));
    }
    ASSERT_EQ(chdir(hereBefore.c_str()), 0);
}

TEST_F(OutputTest, FullScaleSineReadsZeroInItsOwnBandOnly) {
    // Each frequency is a band centre: 62.5 Hz is 1000 / 16, 48 bands below 1 kHz, and 8000 Hz is
    // 36 bands above it. A sine between two centres would share its level with a neighbour.
    for (double hz : {62.5, 1000.0, 8000.0}) {
        SCOPED_TRACE(hz);
        WriteFloatWav(Path("sine.wav"), kRate, 2, Sine(hz, 1.0, 2 * kRate, 2));
        RunResult r = Run({"spectrum", Path("sine.wav"), "--output", Path("s.png"), "--data", Path("s.tsv"),
                           "--quiet"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto rows = Rows(Path("s.tsv"));
        ASSERT_GT(rows.size(), 100u);
        size_t at = 0;
        // Finds the row nearest to hz by distance in octaves, so that a band below and one above
        // are weighed alike. The size check before it makes rows[0] a valid start.
        for (size_t i = 0; i < rows.size(); ++i)
            if (std::abs(std::log2(rows[i][0] / hz)) < std::abs(std::log2(rows[at][0] / hz))) at = i;
        EXPECT_NEAR(rows[at][0], hz, hz * 1e-3) << "bands are centred on 1 kHz times powers of 2^(1/12)";
        // 0 dB stands for a full-scale sine. Measured against a full-scale square wave, the same
        // sine would read about -3 dB.
        EXPECT_NEAR(rows[at][1], 0.0, 0.1);
        // Bands edge to edge, a twelfth of an octave apart: the neighbours hold little.
        ASSERT_GT(at, 0u);
        ASSERT_LT(at + 1, rows.size());
        EXPECT_NEAR(std::log2(rows[at + 1][0] / rows[at][0]), 1.0 / 12, 1e-4);
        EXPECT_LT(rows[at - 1][1], -20.0);
        EXPECT_LT(rows[at + 1][1], -20.0);
    }
}

TEST_F(OutputTest, SpectraMadeApartShareTheirLevelAxis) {
    // Same title and label, levels 50 dB apart: the level axis (left margin) must not move.
    WriteFloatWav(Path("loud.wav"), kRate, 1, Sine(1000, 1.0, kRate, 1));
    WriteFloatWav(Path("soft.wav"), kRate, 1, Sine(1000, 0.003, kRate, 1));
    Picture loud, soft;
    for (auto [name, picture] : {std::pair{"loud", &loud}, std::pair{"soft", &soft}}) {
        RunResult r = Run({"spectrum", Path(std::string(name) + ".wav"), "--label", "x", "--title", "t", "--output",
                           Path(std::string(name) + ".png"), "--quiet"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_TRUE(ReadPng(Path(std::string(name) + ".png"), picture));
    }
    // LeftMargin takes as many rows as the picture is high, so the strings can be compared only at
    // equal height.
    ASSERT_EQ(loud.height, soft.height);
    // The comparison stands inside EXPECT_TRUE so that a failure prints the message and not the
    // raw bytes of both margins.
    EXPECT_TRUE(loud.LeftMargin(60) == soft.LeftMargin(60)) << "the level axes differ";
}

TEST_F(OutputTest, ResponseShowsBothChannelsWhenTheyCoincide) {
    // Mode 0: left and right are the same flat line; the first (blue) must
    // stay in sight along it, not only in the key.
    RunResult r = Run({"response", "--output", Path("r.png"), "--points", "4", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Picture p;
    ASSERT_TRUE(ReadPng(Path("r.png"), &p));
    // With tolerance 40 the red part of a blue pixel is at most 71 and that of a red pixel at
    // least 168, so no pixel is counted for both lines.
    EXPECT_GT(p.Count(0x1f, 0x5f, 0xbf, 40), 1500);
    EXPECT_GT(p.Count(0xd0, 0x40, 0x2a, 40), 500);
}

TEST_F(OutputTest, DamagedInputIsProcessedWithAWarning) {
    std::vector<float> s(4000, 0.25f);
    // The value that isn't a number is counted on its own and becomes 0. 1.7 and minus infinity
    // are the two samples beyond full scale, and land on the two ends of the 16-bit range.
    s[10] = NAN;
    s[11] = 1.7f;
    s[12] = -INFINITY;
    WriteFloatWav(Path("float.wav"), kRate, 1, s);
    RunResult r = Run({"process", Path("float.wav"), Path("o.wav"), "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning: " + Path("float.wav") + ": 2 samples beyond full scale, clipped"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 samples not a number, taken as 0"), std::string::npos) << r.err;
    int rate = 0, channels = 0;
    std::vector<short> out;
    ASSERT_TRUE(ReadWav(Path("o.wav"), &rate, &channels, &out));
    EXPECT_EQ(out[10], 0);
    EXPECT_EQ(out[11], 32767);
    EXPECT_EQ(out[12], -32768);

    // Files cut short, in each container: the header says more than there is.
    for (int format : {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                       SF_FORMAT_AIFF | SF_FORMAT_PCM_16}) {
        SCOPED_TRACE(format);
        std::vector<short> noise(2 * 20000);
        // Values from -10000 to 9999 that jump about, i = 1 giving 7919 - 10000 = -2081. The
        // subtraction wraps in size_t and the cast to short brings the negative value back. A
        // constant signal would let FLAC shrink the file to almost nothing, with little audio left
        // to cut.
        for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<short>((i * 7919) % 20000 - 10000);
        WriteWav(Path("cut"), kRate, 2, noise, format);
        struct stat st {};
        ASSERT_EQ(stat(Path("cut").c_str(), &st), 0);
        ASSERT_EQ(truncate(Path("cut").c_str(), st.st_size / 2), 0);
        r = Run({"process", Path("cut"), Path("o.wav"), "--quiet"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("truncated: its header promises 20000 frames"), std::string::npos) << r.err;
        r = Run({"spectrum", Path("cut"), "--output", Path("s.png"), "--quiet"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
    }
    // An intact file must leave standard error empty, which shows that the warnings above come
    // from the damage.
    r = Run({"process", Path("good.wav"), Path("o.wav"), "--quiet"});
    EXPECT_EQ(r.err, "");
}

TEST_F(OutputTest, OutputTakesTheFormatItsNameSays) {
    struct Case {
        const char *name;
        int type;
        bool note;
    };
    // The suffix decides whatever its case. An unknown suffix and a missing one both fall back to
    // WAV, and these are the cases that expect the remark on standard error, which is why the runs
    // below go without --quiet.
    const Case cases[] = {
        {"o.wav", SF_FORMAT_WAV, false},   {"o.flac", SF_FORMAT_FLAC, false}, {"o.aiff", SF_FORMAT_AIFF, false},
        {"o.AIF", SF_FORMAT_AIFF, false},  {"o.ogg", SF_FORMAT_OGG, false},   {"o.mp9", SF_FORMAT_WAV, true},
        {"noext", SF_FORMAT_WAV, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = Run({"process", Path("good.wav"), Path(c.name)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        sf_count_t frames = 0;
        const int format = FormatOf(Path(c.name), &frames);
        // libsndfile packs the container and the sample coding into one number, and the two masks
        // take them apart. Ogg is left out of the second check because its audio isn't stored as
        // PCM.
        EXPECT_EQ(format & SF_FORMAT_TYPEMASK, c.type);
        if (c.type != SF_FORMAT_OGG) {
            EXPECT_EQ(format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
        }
        EXPECT_EQ(frames, 2000);
        EXPECT_EQ(r.err.find("writing a 16-bit WAV file") != std::string::npos, c.note) << r.err;
    }
}

// Long enough that the signal arrives while blocks are being written.
TEST_F(OutputTest, NoSignalLeavesAPartialOutput) {
    // Two minutes of stereo, 10584000 samples. The small block and the reverb given below slow the
    // run further.
    WriteWav(Path("long.wav"), kRate, 2, std::vector<short>(kRate * 2 * 120, 300));
    const auto before = Snapshot();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // SIGQUIT dumps core by default. A limit of zero prevents a core file, which could
            // otherwise turn up as a change in the folder.
            struct rlimit none {};
            setrlimit(RLIMIT_CORE, &none);
            execl(ProgramPath().c_str(), "fxhost", "process", Path("long.wav").c_str(), Path("out.wav").c_str(),
                  "--set", "mode=1", "--set", "headphone.reverb.enable=1", "--block", "64",
                  static_cast<char *>(nullptr));
            // Reached only if execl fails. Exit code 127 isn't a death by signal, so the checks
            // below would report it.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Wait until the program holds its output open (named or not), then signal.
        bool started = false;
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (int i = 0; i < 5000 && !started; ++i) {
            // Descriptors 0 to 2 are the standard streams, so the search starts at 3. The program
            // may open or close files meanwhile, and a descriptor that can't be read is passed
            // over.
            for (int fd = 3; fd < 64 && !started; ++fd) {
                char to[4096];
                const ssize_t n = readlink((fds + "/" + std::to_string(fd)).c_str(), to, sizeof to - 1);
                if (n <= 0) continue;
                // readlink doesn't end its result with a zero byte, so the length comes from n.
                const std::string target(to, static_cast<size_t>(n));
                // The kernel shows an unnamed or already unlinked file under its folder with a
                // mark behind it, so testing for the folder as a prefix finds those as well. The
                // input lies in the same folder and must not count.
                started = target.rfind(dir_ + "/", 0) == 0 && target != Path("long.wav");
            }
            if (!started) usleep(1000);
        }
        kill(pid, sig);
        int status = 0;
        // The child is collected before started is checked, so that a failed wait doesn't leave it
        // behind.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run finished before the signal";
        // The program has to end by the signal itself. Catching it to clean up and then exiting
        // with a code would hide the cause from the parent process.
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(Snapshot(), before) << "a partial or temporary output was left";
        // Clears leftover temporary files, so that a failure with one signal isn't reported again
        // for the next.
        for (const std::string &f : Files())
            if (f[0] == '.') unlink(Path(f).c_str());
    }
}

}  // namespace
}  // namespace fxhosttest

#endif  // FXHOST_PROGRAM
