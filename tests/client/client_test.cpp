// The framework-side client: what it refuses to open and why, and the
// instance calls the tests and tools build on.
#include "client/EffectClient.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/Descriptor.h"

namespace {

using dqxclient::OpenFailure;

// A shared object every process has loaded, without an effect record.
std::string LibcPath() {
    // dladdr names the loaded object that contains the address of fclose. An empty result means
    // the lookup failed, and the caller has to check for it.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&fclose), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

// Creates a file that exists but that the loader must reject. The caller removes it.
std::string TextFile() {
    // mkstemp writes the final name over the X characters, so this has to be a writable array, and
    // it is the changed name that is returned.
    char name[] = "/tmp/dqx-client-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
        const char text[] = "not a shared object\n";
        EXPECT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
        close(fd);
    }
    return name;
}

TEST(ClientLibrary, OpenReadsTheDescriptor) {
    dqxclient::Library lib;
    std::string error;
    // Fatal on failure, because the checks below read the descriptor and record that only a
    // successful open provides.
    ASSERT_TRUE(lib.Open(DQX_LIBRARY_PATH, &error)) << error;
    EXPECT_EQ(lib.failure(), OpenFailure::None);
    EXPECT_TRUE(lib.hasDescriptor());
    EXPECT_STREQ(lib.descriptor().name, dqx::kEffectName);
    EXPECT_EQ(lib.record()->tag, AUDIO_EFFECT_LIBRARY_TAG);
    EXPECT_NE(lib.Symbol("EffectCreate"), nullptr);
    EXPECT_EQ(lib.Symbol("NoSuchSymbol"), nullptr);
}

TEST(ClientLibrary, RefusalsSayWhy) {
    const std::string text = TextFile();
    const std::string libc = LibcPath();
    ASSERT_FALSE(libc.empty());
    struct Case {
        std::string path;
        OpenFailure failure;
        std::string says;
    };
    // Each case gets one stage further than the one before: no file, a file that does not load,
    // and an object that loads but lacks the record.
    const Case cases[] = {
        {"/nonexistent/libnothing.so", OpenFailure::NotFound, "effect library not found: /nonexistent/libnothing.so"},
        {text, OpenFailure::NotLoadable, "cannot load effect library " + text},
        {libc, OpenFailure::NoRecord, libc + " is not an effect library: it has no AELI record"},
    };
    for (const Case &c : cases) {
        // A fresh Library for each case, so that no failure state carries over from the last one.
        dqxclient::Library lib;
        std::string error;
        EXPECT_FALSE(lib.Open(c.path, &error)) << c.path;
        EXPECT_EQ(lib.failure(), c.failure) << c.path;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Any detail that follows the expected words is accepted.
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
        EXPECT_FALSE(lib.hasDescriptor());
    }
    unlink(text.c_str());
}

// The variable's path comes back as it stands, whatever directory and name are asked for. It has
// to be unset before the second call, or it would win there too.
TEST(ClientLibrary, FindLibraryPrefersTheEnvironment) {
    setenv("DQX_LIBRARY", "/somewhere/libx.so", 1);
    EXPECT_EQ(dqxclient::FindLibrary("lib", "libx.so"), "/somewhere/libx.so");
    unsetenv("DQX_LIBRARY");
    // Neither in the tree nor beside: the in-tree path, for the error to name.
    EXPECT_EQ(dqxclient::FindLibrary("no/such/dir", "libnothing.so"),
              dqxclient::ProgramDir() + "/no/such/dir/libnothing.so");
}

class ClientInstance : public ::testing::Test {
protected:
    // Leaves an instance that is created but not configured, which StatusReplies relies on. A
    // fatal failure here keeps the test body from running.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(lib.Load(DQX_LIBRARY_PATH, &error)) << error;
        ASSERT_TRUE(fx.Create(&error)) << error;
    }
    // Members are destroyed in reverse order, so the instance goes while its library still exists.
    // Keep lib declared before fx.
    dqxclient::Library lib;
    dqxclient::Instance fx{lib};
};

TEST_F(ClientInstance, PlaybackConfigurationIsKeptOnlyWhenTaken) {
    std::string error;
    // The refused rate must not replace the one the client reports, which is still 44100
    // afterwards. Status -22 is -EINVAL.
    EXPECT_FALSE(fx.Configure(22049, 2, &error));
    EXPECT_NE(error.find("status -22"), std::string::npos) << error;
    EXPECT_EQ(fx.rate(), 44100u);
    ASSERT_TRUE(fx.Configure(48000, 1, &error)) << error;
    EXPECT_EQ(fx.rate(), 48000u);
    EXPECT_EQ(fx.channels(), 1);
    // Asks the effect itself, so that the client's own record of rate and channels is checked
    // against what the effect took.
    int32_t rate = 0, channels = 0;
    EXPECT_EQ(fx.GetParam(0x8007, &rate), 0);
    EXPECT_EQ(fx.GetParam(0x8008, &channels), 0);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 1);
    EXPECT_TRUE(fx.Enable(&error)) << error;
}

TEST_F(ClientInstance, StatusReplies) {
    // RESET answers nothing; an unknown query is refused in the reply.
    EXPECT_EQ(fx.Simple(EFFECT_CMD_RESET), dqxclient::kNoStatus);
    // An arbitrary mark: it must survive the refused query, which shows that the output is written
    // only on success.
    int32_t value = 77;
    EXPECT_EQ(fx.GetParam(0x7FFF, &value), -EINVAL);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(fx.GetParam(0x8004, nullptr), 0);
    // Process before any configuration is refused, in place or not.
    int16_t samples[8] = {};
    EXPECT_EQ(fx.Process(samples, 4), -EINVAL);
    EXPECT_EQ(fx.Process(samples, samples, 4), -EINVAL);
}

// Both records are a header, 4 bytes and a block of fixed size. Of the 3000 floats 2046 fit: 2046
// * 4 = 8184 bytes, plus 8 ahead of them, makes 8192. The 300-character name is cut to 256 bytes,
// and its last byte is still a letter, so no terminator is added.
TEST(ClientRecords, ChunkAndNameBlocksAreCutToTheirForm) {
    std::vector<float> floats(3000, 1.0f);
    const std::vector<uint8_t> chunk = dqxclient::ChunkRecord(0x10020, 9, floats.data(), 3000);
    ASSERT_EQ(chunk.size(), sizeof(effect_param_t) + 4 + 8192);
    float last = 0.0f;
    memcpy(&last, chunk.data() + chunk.size() - 4, 4);
    EXPECT_EQ(last, 1.0f);  // 2046 floats fill the block exactly
    const std::vector<uint8_t> name = dqxclient::NameRecord(0x10021, std::string(300, 'a'));
    ASSERT_EQ(name.size(), sizeof(effect_param_t) + 4 + 256);
    EXPECT_EQ(name.back(), 'a');
}

}  // namespace
