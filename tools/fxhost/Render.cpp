#include "Render.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <vector>

namespace fxhost {

namespace {

// Fixed-point recursive filters may settle on a constant of a few LSB instead
// of zero; below this the tail counts as silence (about -78 dBFS).
constexpr int kTailFloor = 4;

}  // namespace

double NowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void Progress::Update(int64_t done, int64_t total, double elapsed) {
    if (!enabled_ || elapsed - lastDraw_ < 0.1) return;
    lastDraw_ = elapsed;
    const double fraction = total > 0 ? std::min(1.0, static_cast<double>(done) / total) : 1.0;
    const int width = 30;
    const int filled = static_cast<int>(fraction * width + 0.5);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '-';
    bar[width] = '\0';
    const double speed = elapsed > 0 ? (done / rate_) / elapsed : 0.0;
    const int secs = static_cast<int>(elapsed);
    fprintf(Err(), "\r[%s] %3d%%  %d:%02d elapsed  %.1fx realtime ", bar, static_cast<int>(fraction * 100),
            secs / 60, secs % 60, speed);
    fflush(Err());
    drawn_ = true;
}

void Progress::Finish() {
    if (!drawn_) return;
    fprintf(Err(), "\r%*s\r", 78, "");
    fflush(Err());
}

bool CheckBlock(int64_t block, const EffectState &state, std::string *error) {
    if (block < 1 || block > 65536) {
        *error = "--block must be between 1 and 65536 frames";
        return false;
    }
    // The float stages work in 4096-frame blocks; only sizes dividing that
    // keep their delay fixed at 4096 - n.
    if (state.FloatStageRuns() && (block > kFloatBlockFrames || kFloatBlockFrames % block != 0)) {
        *error = "--block " + std::to_string(block) +
                 ": with the convolver or headphone surround on, the block must divide 4096 (for example 256, 1024)";
        return false;
    }
    return true;
}

bool RenderFile(Session &session, SoundReader &in, WavWriter &out, const RenderOptions &options, RenderStats *stats,
                std::string *error) {
    const int channels = in.channels();
    const int64_t n = options.block;
    const int64_t delay = session.state().Delay(n);
    const int64_t tailMax = static_cast<int64_t>(options.tailMaxSeconds * in.rate());
    // The tail ends once this much output in a row is silent.
    const int64_t quietWindow = std::max<int64_t>(in.rate() / 2, 2 * n);
    std::vector<int16_t> block(static_cast<size_t>(n) * channels);
    std::vector<int16_t> pendingQuiet;  // silent tail frames not yet known to be inside the tail
    Progress progress(options.progress, in.rate());
    const double start = NowSeconds();

    stats->delay = options.raw ? 0 : delay;
    int64_t inputFrames = 0;  // frames read so far
    bool inputDone = false;
    int64_t produced = 0;  // frames the effect has returned
    int64_t quietRun = 0;  // silent frames in a row inside the tail
    int64_t tailEnd = 0;   // output frames past the input's end that are kept
    bool finished = false;

    while (!finished) {
        int64_t got = 0;
        if (!inputDone) {
            got = in.Read(block.data(), n);
            if (got < 0) {
                *error = in.path() + ": read error";
                return false;
            }
            inputFrames += got;
            if (got < n) inputDone = true;
        }
        // The last partial block and the flush blocks are padded with silence,
        // as the framework pads its fixed-size buffers.
        std::fill(block.begin() + got * channels, block.end(), 0);
        const int32_t rc = session.instance().Process(block.data(), static_cast<size_t>(n));
        if (rc != 0) {
            *error = "the effect failed to process a block (status " + std::to_string(rc) +
                     (rc == -61 ? ": the effect is inactive" : "") + ")";
            return false;
        }
        ++stats->blocks;

        // Walk the returned frames in input-aligned time t = frame - delay.
        int64_t writeFrom = 0, writeCount = 0;
        for (int64_t i = 0; i < n && !finished; ++i) {
            const int64_t t = produced + i - delay;
            if (t < 0) continue;
            if (!inputDone || t < inputFrames) {
                if (writeCount == 0) writeFrom = i;
                ++writeCount;
                continue;
            }
            // Tail: keep silent stretches only when something audible follows.
            const int16_t *frame = block.data() + i * channels;
            bool silent = true;
            for (int c = 0; c < channels; ++c) silent = silent && std::abs(frame[c]) <= kTailFloor;
            const int64_t past = t - inputFrames;
            if (past >= tailMax) {
                finished = true;
                break;
            }
            if (silent) {
                pendingQuiet.insert(pendingQuiet.end(), frame, frame + channels);
                if (++quietRun >= quietWindow) finished = true;
                continue;
            }
            if (!options.raw) {
                if (writeCount > 0 && !out.Write(block.data() + writeFrom * channels, writeCount, error)) return false;
                writeCount = 0;
                if (!out.Write(pendingQuiet.data(), static_cast<int64_t>(pendingQuiet.size()) / channels, error))
                    return false;
                if (!out.Write(frame, 1, error)) return false;
            }
            pendingQuiet.clear();
            quietRun = 0;
            tailEnd = past + 1;
        }
        if (options.raw) {
            if (!out.Write(block.data(), n, error)) return false;
        } else if (writeCount > 0 && !out.Write(block.data() + writeFrom * channels, writeCount, error)) {
            return false;
        }
        produced += n;
        // Input that ends exactly on a block boundary: the next read gives 0.
        if (inputDone && tailMax == 0 && produced - delay >= inputFrames) finished = true;
        progress.Update(inputFrames, in.frames(), NowSeconds() - start);
    }
    progress.Finish();
    stats->seconds = NowSeconds() - start;
    stats->inputFrames = inputFrames;
    stats->tailFrames = tailEnd;
    stats->outputFrames = options.raw ? produced : inputFrames + tailEnd;
    return true;
}

}  // namespace fxhost
