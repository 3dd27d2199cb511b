// Whole files through the effect, block by block, with nothing lost: silence is
// fed after the input until the delayed tail is out, and the leading delay is
// trimmed so that the output lines up with the input.
#pragma once

#include <cstdint>
#include <string>

#include "AudioFile.h"
#include "Session.h"

namespace fxhost {

struct RenderOptions {
    int64_t block = 1024;
    bool raw = false;         // every block as the effect returned it
    double tailMaxSeconds = 30.0;
    bool progress = false;
};

struct RenderStats {
    int64_t inputFrames = 0;
    int64_t outputFrames = 0;
    int64_t tailFrames = 0;  // frames after the input's length
    int64_t delay = 0;       // frames trimmed at the start
    int64_t blocks = 0;
    bool tailCut = false;    // the tail was still sounding when --tail-max ended it
    double seconds = 0;      // wall-clock time of the processing
};

// Checks a host block size against the state the settings leave.
bool CheckBlock(int64_t block, const EffectState &state, std::string *error);

bool RenderFile(Session &session, SoundReader &in, WavWriter &out, const RenderOptions &options, RenderStats *stats,
                std::string *error);

// A bar on stderr: done/total, elapsed and remaining time, rate as a multiple
// of real time. It fits the terminal's width and redraws in place.
class Progress {
public:
    Progress(bool enabled, double audioRate) : enabled_(enabled), rate_(audioRate) {}
    void Update(int64_t done, int64_t total, double elapsed);
    void Finish();

private:
    bool enabled_;
    double rate_;
    double lastDraw_ = -1;
    bool drawn_ = false;
};

double NowSeconds();

}  // namespace fxhost
