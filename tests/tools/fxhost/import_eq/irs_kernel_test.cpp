// Kernel files named .irs are plain WAV files: libsndfile reads them by
// content, both in the convolver's own file source (--kernel, the library
// opens the path) and in the host's reader (--stream-kernel).
#ifdef FXHOST_PROGRAM

#include <unistd.h>

#include <cstdlib>

#include "../FxhostRun.h"

namespace {

class IrsKernel : public fxhosttest::HostTest {};

}  // namespace

TEST_F(IrsKernel, FileSourceAndStreamTakeAWavNamedIrs) {
    // A kernel of one tap, 0.5 at frame 10; an impulse at frame 1000.
    std::vector<short> kernel(64, 0);
    kernel[10] = 16384;
    fxhosttest::WriteWav(Path("room.irs"), 44100, 1, kernel);
    const int frames = 8192;
    std::vector<short> in(2 * frames, 0);
    in[2 * 1000] = in[2 * 1000 + 1] = 16000;
    fxhosttest::WriteWav(Path("in.wav"), 44100, 2, in);

    for (const char *option : {"--kernel", "--stream-kernel"}) {
        SCOPED_TRACE(option);
        const fxhosttest::RunResult r =
            Run({"process", Path("in.wav"), Path("out.wav"), "--set", "mode=1", option, Path("room.irs")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        int rate = 0, channels = 0;
        std::vector<short> out;
        ASSERT_TRUE(fxhosttest::ReadWav(Path("out.wav"), &rate, &channels, &out));
        ASSERT_EQ(channels, 2);
        ASSERT_GE(out.size(), in.size());
        for (int c = 0; c < 2; ++c) {
            int loudest = 0;
            for (int i = 0; i < frames; ++i)
                if (std::abs(out[2 * i + c]) > std::abs(out[2 * loudest + c])) loudest = i;
            EXPECT_EQ(loudest, 1010) << "channel " << c;
            EXPECT_NEAR(out[2 * loudest + c], 8000, 80) << "channel " << c;
        }
    }
}

TEST_F(IrsKernel, TextNamedIrsIsRefusedBeforeAnyAudio) {
    WriteText("room.irs", "not a sound file\n");
    std::vector<short> in(2 * 1024, 0);
    fxhosttest::WriteWav(Path("in.wav"), 44100, 2, in);
    for (const char *option : {"--kernel", "--stream-kernel"}) {
        SCOPED_TRACE(option);
        const fxhosttest::RunResult r =
            Run({"process", Path("in.wav"), Path("out.wav"), "--set", "mode=1", option, Path("room.irs")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("room.irs: not a sound file libsndfile can read"), std::string::npos) << r.err;
        EXPECT_EQ(access(Path("out.wav").c_str(), F_OK), -1);
    }
}

#endif  // FXHOST_PROGRAM
