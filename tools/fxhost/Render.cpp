#include "Render.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace fxhost {

namespace {

// Fixed-point recursive filters may settle on an offset or a slow limit cycle
// instead of zero, and a gain stage after them may lift it. The tail counts as
// silent once the output stays within this many LSB (about -78 dBFS) of zero or
// of its resting level: the output's content below about 20 Hz, followed by a
// one-pole average.
constexpr double kTailFloor = 4.0;
constexpr double kRestingSeconds = 1.0 / (2.0 * 3.14159265358979 * 20.0);

}  // namespace

double NowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

namespace {

int TerminalWidth() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (const char *columns = getenv("COLUMNS"); columns != nullptr && atoi(columns) > 0) return atoi(columns);
    return 80;
}

std::string Clock(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

void Progress::Update(int64_t done, int64_t total, double elapsed) {
    if (!enabled_ || elapsed - lastDraw_ < 0.1) return;
    lastDraw_ = elapsed;
    // A length the file does not know (0 or an absurd count) gets no bar.
    const bool known = total > 0 && total >= done;
    const double fraction = known ? std::min(1.0, static_cast<double>(done) / total) : 0.0;
    const double speed = elapsed > 0 ? (done / rate_) / elapsed : 0.0;
    char facts[128];
    if (known && fraction > 0.01) {
        snprintf(facts, sizeof facts, " %3d%%  %s elapsed  %s left  %.1fx realtime", static_cast<int>(fraction * 100),
                 Clock(elapsed).c_str(), Clock(elapsed * (1 - fraction) / fraction).c_str(), speed);
    } else {
        snprintf(facts, sizeof facts, " %s elapsed  %.1fx realtime", Clock(elapsed).c_str(), speed);
    }
    // One column short of the width, so that the cursor never wraps the line.
    const int width = TerminalWidth() - 1;
    std::string line;
    const int room = width - static_cast<int>(strlen(facts)) - 2;
    if (known && room >= 10) {
        const int cells = std::min(room, 40);
        const int filled = static_cast<int>(fraction * cells + 0.5);
        line = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(cells - filled), '-') + "]";
    }
    line += facts;
    if (static_cast<int>(line.size()) > width) line.resize(static_cast<size_t>(std::max(width, 0)));
    // Carriage return, the line, then clear what a longer line left.
    fprintf(Err(), "\r%s\033[K", line.c_str());
    fflush(Err());
    drawn_ = true;
}

void Progress::Finish() {
    if (!drawn_) return;
    fputs("\r\033[K", Err());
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

namespace {

// Decides where the tail after the input ends and holds its frames until that
// is known. Positions count frames past the input's end.
class TailTracker {
public:
    TailTracker(int channels, uint32_t rate, int64_t block, double maxSeconds)
        : channels_(channels),
          quietWindow_(std::max<int64_t>(rate / 2, 2 * block)),
          tailMax_(static_cast<int64_t>(maxSeconds * rate)),
          levelWindow_(rate / 4),
          follow_(1.0 - std::exp(-1.0 / (kRestingSeconds * rate))),
          resting_(static_cast<size_t>(channels), 0.0) {}

    // Every output frame passes here, so the resting level is known when the tail starts.
    bool Silent(const int16_t *frame) {
        bool silent = true;
        for (int c = 0; c < channels_; ++c) {
            resting_[c] += (frame[c] - resting_[c]) * follow_;
            silent = silent && (std::abs(frame[c]) <= kTailFloor || std::fabs(frame[c] - resting_[c]) <= kTailFloor);
        }
        return silent;
    }

    // A tail frame; returns true once the tail has ended (this frame excluded
    // when it lies beyond the longest tail).
    bool Add(const int16_t *frame, bool silent) {
        const int64_t past = heldFrom_ + static_cast<int64_t>(held_.size()) / channels_;
        if (past >= tailMax_) {
            // Cut while still sounding, not merely at the end of a quiet stretch.
            cut_ = !silent || lastLoud_ >= 0;
            return true;
        }
        held_.insert(held_.end(), frame, frame + channels_);
        if (!silent) {
            lastLoud_ = past;
            quietRun_ = 0;
        } else if (++quietRun_ >= quietWindow_) {
            return true;
        }
        // A level that has stopped falling is a floor, not a decaying tail.
        for (int c = 0; c < channels_; ++c) energy_ += static_cast<double>(frame[c]) * frame[c];
        if (++windowFill_ == levelWindow_) {
            const double meanSquare = energy_ / (static_cast<double>(levelWindow_) * channels_);
            levels_.push_back(10.0 * std::log10(meanSquare / (32768.0 * 32768.0) + 1e-30));
            energy_ = 0;
            windowFill_ = 0;
            const size_t k = levels_.size() - 1;
            if (k >= kFloorWindows && levels_[k] < kFloorDb && levels_[k - kFloorWindows] - levels_[k] < kFloorDecayDb) {
                floorFrom_ = static_cast<int64_t>(k + 1 - kFloorWindows) * levelWindow_;
                return true;
            }
        }
        return false;
    }

    // Writes the frames that certainly belong to the tail.
    bool Flush(WavWriter *out, bool final, std::string *error) {
        const int64_t now = heldFrom_ + static_cast<int64_t>(held_.size()) / channels_;
        int64_t upTo = std::min(lastLoud_ + 1, final ? now : now - static_cast<int64_t>(kFloorWindows) * levelWindow_);
        if (final && floorFrom_ >= 0) upTo = std::min(upTo, floorFrom_);
        const int64_t count = upTo - heldFrom_;
        if (count > 0) {
            if (out != nullptr && !out->Write(held_.data(), count, error)) return false;
            held_.erase(held_.begin(), held_.begin() + count * channels_);
            heldFrom_ += count;
        }
        if (final) {
            end_ = std::max<int64_t>(heldFrom_, 0);
            held_.clear();
        }
        return true;
    }

    int64_t end() const { return end_; }
    bool cut() const { return cut_; }

private:
    static constexpr size_t kFloorWindows = 4;  // one second of quarter-second windows
    static constexpr double kFloorDb = -60.0;
    static constexpr double kFloorDecayDb = 1.0;

    const int channels_;
    const int64_t quietWindow_, tailMax_, levelWindow_;
    const double follow_;
    std::vector<double> resting_;
    std::vector<int16_t> held_;
    int64_t heldFrom_ = 0;
    int64_t lastLoud_ = -1;
    int64_t quietRun_ = 0;
    double energy_ = 0;
    int64_t windowFill_ = 0;
    std::vector<double> levels_;
    int64_t floorFrom_ = -1;
    int64_t end_ = 0;
    bool cut_ = false;
};

}  // namespace

bool RenderFile(Session &session, SoundReader &in, WavWriter &out, const RenderOptions &options, RenderStats *stats,
                std::string *error) {
    const int channels = in.channels();
    const int64_t n = options.block;
    const int64_t delay = session.state().Delay(n);
    std::vector<int16_t> block(static_cast<size_t>(n) * channels);
    TailTracker tail(channels, in.rate(), n, options.tailMaxSeconds);
    WavWriter *tailOut = options.raw ? nullptr : &out;  // raw output writes whole blocks instead
    Progress progress(options.progress, in.rate());
    const double start = NowSeconds();

    stats->delay = options.raw ? 0 : delay;
    int64_t inputFrames = 0;  // frames read so far
    bool inputDone = false;
    int64_t produced = 0;  // frames the effect has returned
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
                     (rc == -ENODATA ? ": the effect is inactive" : "") + ")";
            return false;
        }
        ++stats->blocks;

        // Walk the returned frames in input-aligned time t = frame - delay.
        int64_t writeFrom = 0, writeCount = 0;
        for (int64_t i = 0; i < n && !finished; ++i) {
            const int64_t t = produced + i - delay;
            if (t < 0) continue;
            const int16_t *frame = block.data() + i * channels;
            const bool silent = tail.Silent(frame);
            if (!inputDone || t < inputFrames) {
                if (writeCount == 0) writeFrom = i;
                ++writeCount;
                continue;
            }
            // The input region of this block goes out before any tail frame.
            if (writeCount > 0 && !options.raw && !out.Write(block.data() + writeFrom * channels, writeCount, error))
                return false;
            writeCount = 0;
            finished = tail.Add(frame, silent);
        }
        if (options.raw) {
            if (!out.Write(block.data(), n, error)) return false;
        } else if (writeCount > 0 && !out.Write(block.data() + writeFrom * channels, writeCount, error)) {
            return false;
        }
        if (!tail.Flush(tailOut, finished, error)) return false;
        produced += n;
        progress.Update(inputFrames, in.frames(), NowSeconds() - start);
    }
    progress.Finish();
    stats->seconds = NowSeconds() - start;
    stats->inputFrames = inputFrames;
    stats->tailFrames = tail.end();
    stats->tailCut = !options.raw && tail.cut();
    stats->outputFrames = options.raw ? produced : inputFrames + tail.end();
    return true;
}

}  // namespace fxhost
