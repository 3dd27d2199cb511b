// The library as the framework sees it: the exported record, the descriptor,
// creation, configuration and the process call, all through dlopen.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/Descriptor.h"
#include "support/EffectLibrary.h"

namespace {

using fxtest::Instance;
using fxtest::Library;
using fxtest::LogLines;
using fxtest::MakeConfig;
using fxtest::StderrCapture;

// Checks what the library answers by calling it through its exported function table or through an
// Instance, then comparing status codes, sample buffers and the text written to stderr. Log checks
// need a fixed order: open a StderrCapture, make the calls, end it with Finish(), split the text
// with LogLines. HasLine then looks for one complete line, so a line that merely contains the text
// does not match, and the order of lines is not checked. The library comes from Library::Get(),
// while instances are local to a test, so configuration and enable state are not carried from one
// test to the next.
bool HasLine(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(LibraryRecord, FieldsAndExports) {
    audio_effect_library_t *r = Library::Get().record;
    EXPECT_EQ(r->tag, 0x41454C54u);
    EXPECT_EQ(r->version, 0x00030000u);
    EXPECT_STREQ(r->name, "Quonix FX v2");
    EXPECT_STREQ(r->implementor, "Brissel");
    ASSERT_NE(r->create_effect, nullptr);
    ASSERT_NE(r->release_effect, nullptr);
    ASSERT_NE(r->get_descriptor, nullptr);

    // Only the public symbols leave the shared object.
    std::string cmd = std::string("nm -D --defined-only ") + DQX_LIBRARY_PATH;
    // popen starts a shell, so it yields a stream even when nm cannot be run. The list of names
    // then stays empty and the comparison at the end fails.
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        // Drops the newline; for an empty line find_last_not_of gives npos, and npos + 1 is 0, so
        // the whole string goes. The name is what follows the last space: "0000000000001230 T
        // EffectCreate" gives "EffectCreate".
        s.erase(s.find_last_not_of("\n") + 1);
        names.push_back(s.substr(s.rfind(' ') + 1));
    }
    pclose(p);
    // Sorting makes the result independent of the order nm prints. The expected names must
    // therefore be kept in byte order, and comparing whole vectors also catches an extra export,
    // not just a missing one.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"AELI", "EffectCreate", "EffectGetDescriptor", "EffectRelease",
                                         "GetLibraryVersionBuild", "GetLibraryVersionCodename",
                                         "GetLibraryVersionExt", "GetLibraryVersionMain", "GetLibraryVersionSub"};
    EXPECT_EQ(names, expected);
}

TEST(LibraryRecord, VersionFunctions) {
    void *h = Library::Get().handle;
    using IntFn = int (*)();
    EXPECT_EQ(reinterpret_cast<IntFn>(dlsym(h, "GetLibraryVersionMain"))(), 2);
    EXPECT_EQ(reinterpret_cast<IntFn>(dlsym(h, "GetLibraryVersionSub"))(), 3);
    EXPECT_EQ(reinterpret_cast<IntFn>(dlsym(h, "GetLibraryVersionExt"))(), 1);
    EXPECT_EQ(reinterpret_cast<IntFn>(dlsym(h, "GetLibraryVersionBuild"))(), 5);
    EXPECT_STREQ(reinterpret_cast<const char *(*)()>(dlsym(h, "GetLibraryVersionCodename"))(), "Lumbrae");
}

TEST(Descriptor, BytesAndUuidMatching) {
    audio_effect_library_t *r = Library::Get().record;
    effect_descriptor_t d;
    // A non-zero fill makes a byte the library failed to write visible; with zeros, an unwritten
    // tail of name or implementor would pass the comparisons below.
    memset(&d, 0xAB, sizeof d);
    ASSERT_EQ(r->get_descriptor(&dqx::kEffectImplUuid, &d), 0);
    EXPECT_EQ(0, memcmp(&d.type, &dqx::kEffectTypeUuid, 16));
    EXPECT_EQ(0, memcmp(&d.uuid, &dqx::kEffectImplUuid, 16));
    // The failed lookup further down passes the type UUID, which only means something if the two
    // UUIDs differ.
    EXPECT_NE(0, memcmp(&dqx::kEffectTypeUuid, &dqx::kEffectImplUuid, 16));
    EXPECT_EQ(d.apiVersion, 0x00020000u);
    EXPECT_EQ(d.flags, 0x0000F010u);
    EXPECT_EQ(d.cpuLoad, 8);
    EXPECT_EQ(d.memoryUsage, 1);
    char name[64] = "Quonix [2.3.1.5]", impl[64] = "Brissel";  // zero-filled to the end
    // Compares all 64 bytes, not just the string: the text takes 16, and the other 48 must be
    // zero.
    EXPECT_EQ(0, memcmp(d.name, name, 64));
    EXPECT_EQ(0, memcmp(d.implementor, impl, 64));

    effect_descriptor_t other;
    StderrCapture cap;
    // Lookup goes by implementation UUID, so the effect's own type UUID finds nothing. In Linux
    // numbering -2 is -ENOENT, and -22 is -EINVAL, the answer to a null argument.
    EXPECT_EQ(r->get_descriptor(&dqx::kEffectTypeUuid, &other), -2);
    EXPECT_EQ(r->get_descriptor(nullptr, &other), -22);
    EXPECT_EQ(r->get_descriptor(&dqx::kEffectImplUuid, nullptr), -22);
    auto lines = LogLines(cap.Finish());
    EXPECT_TRUE(HasLine(lines, std::string("EffectGetDescriptor(), uuid = ") + dqx::kUuidTypeText));
    EXPECT_TRUE(HasLine(lines, "EffectGetDescriptor(), Error [effect not found]"));
    EXPECT_TRUE(HasLine(lines, "EffectGetDescriptor(), uuid = NULL"));
    EXPECT_TRUE(HasLine(lines, "EffectGetDescriptor(), pDescriptor = NULL"));
}

TEST(Create, ErrorsAndStartupLog) {
    audio_effect_library_t *r = Library::Get().record;
    effect_handle_t h = nullptr;
    StderrCapture cap;
    EXPECT_EQ(r->create_effect(&dqx::kEffectTypeUuid, 0, 0, &h), -2);
    EXPECT_EQ(r->create_effect(nullptr, 0, 0, &h), -22);
    EXPECT_EQ(r->create_effect(&dqx::kEffectImplUuid, 0, 0, nullptr), -22);
    // Must stop the test on failure, because the lines below dereference h. The handle points to a
    // pointer to the function table, hence (*h)->.
    ASSERT_EQ(r->create_effect(&dqx::kEffectImplUuid, 0, 0, &h), 0);
    ASSERT_NE(h, nullptr);
    effect_descriptor_t d;
    EXPECT_EQ((*h)->get_descriptor(h, &d), 0);
    EXPECT_STREQ(d.name, "Quonix [2.3.1.5]");
    // The effect interface lets an engine that needs no reference stream leave this entry null.
    EXPECT_EQ((*h)->process_reverse, nullptr);
    EXPECT_EQ(r->release_effect(h), 0);
    EXPECT_EQ(r->release_effect(nullptr), -22);
    // Finish() has to come after release_effect, or the deconstruction line would be missing from
    // the captured text.
    auto lines = LogLines(cap.Finish());
    EXPECT_TRUE(HasLine(lines, "EffectCreate(), Error [effect not found]"));
    EXPECT_TRUE(HasLine(lines, "EffectCreate(), Error [uuid = NULL]"));
    EXPECT_TRUE(HasLine(lines, "EffectCreate(), Error [pEffect = NULL]"));
    EXPECT_TRUE(HasLine(lines, std::string("EffectCreate(), uuid = ") + dqx::kUuidImplText));
    EXPECT_TRUE(HasLine(lines, "Welcome to Quonix driver"));
    EXPECT_TRUE(HasLine(lines, "Current version is 2.3.1.5 Lumbrae"));
    EXPECT_TRUE(HasLine(lines, "Creating Quonix [2.3.1.5]"));
    EXPECT_TRUE(HasLine(lines, "EffectRelease(), Deconstructing ProcessUnit"));
}

TEST(Interface, NullHandleIsRefusedWithoutLogging) {
    effect_handle_t h = nullptr;
    {
        Instance inst;
        h = inst.handle();
        audio_buffer_t b{};
        // Opened only after the instance exists: creation logs its welcome lines, which would
        // break the check for an empty log.
        StderrCapture cap;
        // A handle whose record has no object behind it.
        struct { const effect_interface_s *table; void *object; void *desc; } empty = {*h, nullptr, nullptr};
        // A handle is the address of a record that begins with the table pointer, so this struct
        // can stand in for one. The table is borrowed from the live instance, and the null object
        // behind it is what the calls must notice.
        auto *fake = reinterpret_cast<effect_handle_t>(&empty);
        EXPECT_EQ((*h)->command(fake, EFFECT_CMD_ENABLE, 0, nullptr, nullptr, nullptr), -22);
        EXPECT_EQ((*h)->process(fake, &b, &b), -22);
        // The table is still reached through the valid h; only the argument is null.
        EXPECT_EQ((*h)->command(nullptr, EFFECT_CMD_ENABLE, 0, nullptr, nullptr, nullptr), -22);
        EXPECT_EQ((*h)->process(nullptr, &b, &b), -22);
        EXPECT_TRUE(LogLines(cap.Finish()).empty());
    }
}

// One row of the table: the configuration to send, then the status, the rate and channel count
// read back, and a line the log must contain. Refusal does not always leave the old values in
// place: stereo_to_mono fails on its channels, yet the rate reads 48000 afterwards instead of the
// 44100 seen when no rate is taken over.
struct ConfigCase {
    const char *name;
    // The masks are bit sets, not counts: 3 means two channels and 1 means one, while 0x3F is
    // reported as 0 channels rather than 6.
    uint32_t inRate, outRate, inMask, outMask;
    uint8_t inFormat, outFormat;
    // Selects which fields the library looks at. With only EFFECT_CONFIG_BUFFER set, a rate of
    // 8000 and format 9 are neither checked nor taken over, and the call succeeds.
    uint16_t mask;
    int32_t status;
    uint32_t rate, channels;  // expected afterwards
    const char *logLine;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the struct's raw bytes.
void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

class Configuration : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(Configuration, ValidatesAndReports) {
    const ConfigCase &c = GetParam();
    Instance inst;
    // MakeConfig receives one rate and one mask, so the output side is overwritten afterwards to
    // let the two sides disagree.
    effect_config_t cfg = MakeConfig(c.inRate, c.inMask, c.mask);
    cfg.outputCfg.samplingRate = c.outRate;
    cfg.outputCfg.channels = c.outMask;
    cfg.inputCfg.format = c.inFormat;
    cfg.outputCfg.format = c.outFormat;
    StderrCapture cap;
    EXPECT_EQ(inst.Configure(cfg), c.status);
    auto lines = LogLines(cap.Finish());
    EXPECT_TRUE(HasLine(lines, c.logLine)) << c.logLine;
    // The -1 start value shows a query that wrote nothing, since no case expects it: as uint32_t
    // it becomes 4294967295.
    int32_t ready = -1, rate = -1, channels = -1;
    inst.GetParam(0x8004, &ready);
    inst.GetParam(0x8007, &rate);
    inst.GetParam(0x8008, &channels);
    EXPECT_EQ(ready, c.status == 0 ? 1 : 0);
    EXPECT_EQ(static_cast<uint32_t>(rate), c.rate);
    EXPECT_EQ(static_cast<uint32_t>(channels), c.channels);
}

// Leaves out the buffer and provider flags, so a configuration with this mask names no source of
// samples.
constexpr uint16_t kRateChanFmt = EFFECT_CONFIG_SMP_RATE | EFFECT_CONFIG_CHANNELS | EFFECT_CONFIG_FORMAT;

// The lambda turns each case name into part of a test name, so names must be unique and use only
// letters, digits and underscores. The 22050 and 22049 rows pin the lowest rate as inclusive.
INSTANTIATE_TEST_SUITE_P(
    Cases, Configuration,
    ::testing::Values(
        ConfigCase{"rates_differ", 44100, 48000, 3, 3, 1, 1, kRateChanFmt, -22, 44100, 2,
                   "Quonix disabled, reason [in.samplingRate = 44100, out.samplingRate = 48000]"},
        ConfigCase{"rate_22050", 22050, 22050, 3, 3, 1, 1, kRateChanFmt, 0, 22050, 2, "Quonix configuring successful"},
        ConfigCase{"rate_22049", 22049, 22049, 3, 3, 1, 1, kRateChanFmt, -22, 44100, 2,
                   "Quonix disabled, reason [in.samplingRate < 22050]"},
        ConfigCase{"mono", 48000, 48000, 1, 1, 1, 1, kRateChanFmt, 0, 48000, 1, "Configuring channels, in = 1, out = 1"},
        ConfigCase{"stereo_to_mono", 48000, 48000, 3, 1, 1, 1, kRateChanFmt, -22, 48000, 2,
                   "Quonix disabled, reason [nIns = 2, nOuts = 1]"},
        ConfigCase{"surround_mask", 48000, 48000, 0x3F, 0x3F, 1, 1, kRateChanFmt, -22, 48000, 2,
                   "Quonix disabled, reason [nIns = 0, nOuts = 0]"},
        ConfigCase{"float_input", 44100, 44100, 3, 3, 5, 1, kRateChanFmt, -22, 44100, 2,
                   "Quonix disabled, reason [in.format = 5]"},
        ConfigCase{"float_output", 44100, 44100, 3, 3, 1, 5, kRateChanFmt, -22, 44100, 2,
                   "Quonix disabled, reason [out.format = 5]"},
        ConfigCase{"buffer_only", 8000, 8000, 0x3F, 0x3F, 9, 9, EFFECT_CONFIG_BUFFER, 0, 44100, 2,
                   "Audio input buffer is NULL"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Process, RefusedBeforeConfigurationAndBuffersUntouched) {
    Instance inst;
    inst.Simple(EFFECT_CMD_ENABLE);
    // Room for 32 stereo frames. The output starts at -5, a value absent from the input, so any
    // write to it shows.
    std::vector<int16_t> in(64, 100), out(64, -5);
    EXPECT_EQ(inst.Process(in.data(), out.data(), 32), -22);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == -5; }));
}

TEST(Process, CopiesBetweenBuffersAndPassesModeZeroBitExact) {
    Instance inst;
    ASSERT_EQ(inst.Configure(48000, 2), 0);
    ASSERT_EQ(inst.Simple(EFFECT_CMD_ENABLE), 0);
    std::vector<int16_t> in(2 * 300), out(2 * 300, 0);
    // The product wraps to 16 bits, so the samples take both signs: i = 34 gives 33218, stored as
    // -32318. The two extremes set next would reveal a gain change or clipping.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 977u);
    in[0] = -32768;
    in[1] = 32767;
    EXPECT_EQ(inst.Process(in.data(), out.data(), 300), 0);
    EXPECT_EQ(in, out);
    // The same samples again with input and output in one buffer, where the result must also be
    // unchanged.
    std::vector<int16_t> inplace = in;
    EXPECT_EQ(inst.ProcessInPlace(inplace.data(), 300), 0);
    EXPECT_EQ(inplace, in);
}

TEST(Process, UnequalFrameCountsLeaveOutputUntouched) {
    Instance inst;
    ASSERT_EQ(inst.Configure(44100, 2), 0);
    inst.Simple(EFFECT_CMD_ENABLE);
    std::vector<int16_t> in(2 * 64, 7), out(2 * 64, -1);
    audio_buffer_t a{}, b{};
    a.frameCount = 64;
    a.s16 = in.data();
    // One frame short of the input. The call must be refused outright, not shortened to 63 frames.
    b.frameCount = 63;
    b.s16 = out.data();
    EXPECT_EQ((*inst.handle())->process(inst.handle(), &a, &b), -22);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == -1; }));
}

TEST(Process, DisabledAnswersNoData) {
    Instance inst;
    ASSERT_EQ(inst.Configure(44100, 2), 0);
    std::vector<int16_t> s(2 * 16, 5);
    // Configuring does not enable: processing answers -61, -ENODATA in Linux numbering, until
    // ENABLE arrives, and again after DISABLE.
    EXPECT_EQ(inst.ProcessInPlace(s.data(), 16), -61);
    inst.Simple(EFFECT_CMD_ENABLE);
    EXPECT_EQ(inst.ProcessInPlace(s.data(), 16), 0);
    inst.Simple(EFFECT_CMD_DISABLE);
    EXPECT_EQ(inst.ProcessInPlace(s.data(), 16), -61);
}

// A buffer source for the library's callbacks. They are plain function pointers, so the methods
// are static and find their object through the cookie; the counters show whether each buffer taken
// was given back.
struct Provider {
    std::vector<int16_t> data;
    int gets = 0, releases = 0;
    static int32_t Get(void *cookie, audio_buffer_t *b) {
        auto *p = static_cast<Provider *>(cookie);
        ++p->gets;
        // The library must hand over a cleared buffer description for the provider to fill in.
        EXPECT_EQ(b->frameCount, 0u);
        EXPECT_EQ(b->raw, nullptr);
        // Frames, not samples: 80 interleaved stereo values make 40 frames.
        b->frameCount = p->data.size() / 2;
        b->s16 = p->data.data();
        return 0;
    }
    static int32_t Release(void *cookie, audio_buffer_t *) {
        ++static_cast<Provider *>(cookie)->releases;
        return 0;
    }
};

TEST(Process, ConfiguredBuffersAndProviders) {
    // Configured buffers are used when the call brings none.
    {
        Instance inst;
        std::vector<int16_t> in(2 * 32, 1234), out(2 * 32, 0);
        effect_config_t cfg = MakeConfig(44100, 3, EFFECT_CONFIG_ALL & ~EFFECT_CONFIG_PROVIDER);
        cfg.inputCfg.buffer.frameCount = 32;
        cfg.inputCfg.buffer.s16 = in.data();
        cfg.outputCfg.buffer.frameCount = 32;
        cfg.outputCfg.buffer.s16 = out.data();
        ASSERT_EQ(inst.Configure(cfg), 0);
        inst.Simple(EFFECT_CMD_ENABLE);
        // Null for both buffers makes the library fall back on those given in the configuration.
        EXPECT_EQ((*inst.handle())->process(inst.handle(), nullptr, nullptr), 0);
        EXPECT_EQ(in, out);
    }
    // Without configured buffers, both come from the providers and go back to them.
    {
        Instance inst;
        Provider pin{std::vector<int16_t>(2 * 40, 77)}, pout{std::vector<int16_t>(2 * 40, 0)};
        effect_config_t cfg = MakeConfig(44100, 3, kRateChanFmt | EFFECT_CONFIG_PROVIDER);
        cfg.inputCfg.bufferProvider = {Provider::Get, Provider::Release, &pin};
        cfg.outputCfg.bufferProvider = {Provider::Get, Provider::Release, &pout};
        ASSERT_EQ(inst.Configure(cfg), 0);
        inst.Simple(EFFECT_CMD_ENABLE);
        EXPECT_EQ((*inst.handle())->process(inst.handle(), nullptr, nullptr), 0);
        // One process call takes one buffer from each side and returns it, so each count is
        // exactly 1.
        EXPECT_EQ(pin.gets, 1);
        EXPECT_EQ(pin.releases, 1);
        EXPECT_EQ(pout.gets, 1);
        EXPECT_EQ(pout.releases, 1);
        EXPECT_EQ(pout.data, pin.data);
    }
}

TEST(Commands, StandardRepliesAndLog) {
    Instance inst;
    StderrCapture cap;
    for (uint32_t code : {EFFECT_CMD_INIT, EFFECT_CMD_ENABLE, EFFECT_CMD_DISABLE, EFFECT_CMD_SET_PARAM_COMMIT})
        EXPECT_EQ(inst.Simple(code), 0) << code;
    int32_t untouched = 4321;
    uint32_t size = 4;
    // The size offers room for a reply, yet these commands, including the unknown code 42, succeed
    // without writing one.
    EXPECT_EQ(inst.Command(EFFECT_CMD_SET_PARAM_DEFERRED, 0, nullptr, &size, &untouched), 0);
    EXPECT_EQ(inst.Command(EFFECT_CMD_RESET, 0, nullptr, &size, &untouched), 0);
    EXPECT_EQ(inst.Command(42, 0, nullptr, &size, &untouched), 0);
    EXPECT_EQ(untouched, 4321);
    // Replies are never written where the framework gave no room.
    EXPECT_EQ(inst.Command(EFFECT_CMD_ENABLE, 0, nullptr, nullptr, nullptr), 0);
    // Two bytes cannot hold the 32-bit reply, so INIT must leave the variable alone while still
    // returning 0.
    size = 2;
    EXPECT_EQ(inst.Command(EFFECT_CMD_INIT, 0, nullptr, &size, &untouched), 0);
    EXPECT_EQ(untouched, 4321);
    auto lines = LogLines(cap.Finish());
    EXPECT_TRUE(HasLine(lines, "Effect command, code = 0, size = 0"));
    EXPECT_TRUE(HasLine(lines, "Effect command, code = 42, size = 0"));
}

}  // namespace
