// Hours of audio through both chains with settings changed at random between
// blocks. Reports any non-finite value in the float state (the convolution
// engines, their queues, the unit's float buffer, the playback gain's design
// values), any output stuck at full scale for a long stretch, and memory that
// keeps growing. Exits 1 when it found anything. Built and run by scripts/soak.sh.
//   soak [--minutes M] [--seed S] [--report-every MINUTES] [--without PARAMETER-ID]...
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "buffers/WaveBuffer.h"
#include "convolution/Convolver.h"
#include "convolution/Crc32.h"
#include "convolution/RealFFT.h"
#include "convolution/VHE.h"
#include "host/Descriptor.h"
#include "modules/eq_gain/PlaybackGain.h"
#include "platform/Log.h"
#include "unit/ParamTable.h"
#include "unit/ProcessUnit_FX.h"

extern "C" int32_t EffectCreate(const effect_uuid_t *uuid, int32_t sessionId, int32_t ioId, effect_handle_t *pHandle);
extern "C" int32_t EffectRelease(effect_handle_t handle);

namespace {

struct Rng {
    uint64_t s;
    uint32_t Next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    }
    int Range(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint32_t>(hi - lo + 1)); }
    double Unit() { return Next() / 4294967296.0; }
};

int findings = 0;
// Parameters never sent (--without ID), to tell which module a finding comes from.
std::vector<int32_t> withheld;
bool Withheld(int32_t id) { return std::find(withheld.begin(), withheld.end(), id) != withheld.end(); }

void Finding(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Finding(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stdout, "FINDING: ");
    vfprintf(stdout, format, args);
    fprintf(stdout, "\n");
    fflush(stdout);
    va_end(args);
    ++findings;
}

long RssKb() {
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class Fx {
public:
    Fx() { EffectCreate(&dqx::kEffectImplUuid, 0, 0, &handle_); }
    ~Fx() { EffectRelease(handle_); }
    ProcessUnit_FX &unit() const { return *static_cast<ProcessUnit_FX *>(reinterpret_cast<Effect *const *>(handle_)[1]); }
    int32_t Command(uint32_t code, uint32_t size, void *data) {
        int32_t status = 0;
        uint32_t replySize = sizeof status;
        (*handle_)->command(handle_, code, size, data, &replySize, &status);
        return status;
    }
    int32_t Configure(uint32_t rate, int channels) {
        effect_config_t c{};
        for (buffer_config_t *b : {&c.inputCfg, &c.outputCfg}) {
            b->samplingRate = rate;
            b->channels = channels == 1 ? AUDIO_CHANNEL_OUT_MONO : AUDIO_CHANNEL_OUT_STEREO;
            b->format = AUDIO_FORMAT_PCM_16_BIT;
            b->mask = EFFECT_CONFIG_SMP_RATE | EFFECT_CONFIG_CHANNELS | EFFECT_CONFIG_FORMAT;
        }
        return Command(EFFECT_CMD_SET_CONFIG, sizeof c, &c);
    }
    void Set(int32_t id, std::vector<int32_t> words) {
        if (Withheld(id)) return;
        std::vector<uint8_t> r(16 + words.size() * 4);
        effect_param_t h{0, 4, static_cast<uint32_t>(words.size() * 4)};
        memcpy(r.data(), &h, sizeof h);
        memcpy(r.data() + 12, &id, 4);
        if (!words.empty()) memcpy(r.data() + 16, words.data(), words.size() * 4);
        Command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(r.size()), r.data());
    }
    void Chunk(int32_t id, uint32_t transfer, const float *data, uint32_t n) {
        std::vector<uint8_t> r(16 + params::kFloatBlockSize, 0);
        effect_param_t h{0, 4, params::kFloatBlockSize};
        memcpy(r.data(), &h, sizeof h);
        memcpy(r.data() + 12, &id, 4);
        memcpy(r.data() + 16, &transfer, 4);
        memcpy(r.data() + 20, &n, 4);
        memcpy(r.data() + 24, data, n * 4);
        Command(EFFECT_CMD_SET_PARAM, static_cast<uint32_t>(r.size()), r.data());
    }
    int32_t Process(int16_t *samples, size_t frames) {
        audio_buffer_t b{frames, {samples}};
        return (*handle_)->process(handle_, &b, &b);
    }

private:
    effect_handle_t handle_ = nullptr;
};

void StreamKernel(Fx &fx, Rng &rng, bool speaker) {
    const int channels = rng.Range(1, 2);
    const size_t frames = static_cast<size_t>(rng.Range(16, 40000));
    std::vector<float> k(frames * channels);
    // A room-like response: the direct sound and a decaying noise tail of moderate
    // energy, as measured responses are. (An unnormalised tail of a second at
    // 0.4 turns noise into a slow wander at several times full scale.)
    const int timeConstant = rng.Range(200, 20000);
    const float decay = 1.0f / static_cast<float>(timeConstant);
    const float tail = std::sqrt(3.0f / static_cast<float>(timeConstant));  // tail energy about 0.5
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = (i < static_cast<size_t>(channels) ? 0.8f : 0.0f) +
               tail * std::exp(-decay * static_cast<float>(i / channels)) * static_cast<float>(rng.Unit() * 2.0 - 1.0);
    const int32_t base = speaker ? 0x10030 : 0x10004;
    const uint32_t transfer = rng.Next();
    fx.Set(base, {static_cast<int32_t>(transfer), channels, 0});
    for (size_t at = 0; at < k.size(); at += params::kMaxChunkFloats) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(params::kMaxChunkFloats, k.size() - at));
        fx.Chunk(base + 1, transfer, k.data() + at, n);
    }
    fx.Set(base + 2, {static_cast<int32_t>(transfer), static_cast<int32_t>(crc32::OfFloats(k.data(), k.size())),
                      static_cast<int32_t>(rng.Next())});
}

// A value a user could set: within the range the parameter table gives, or a
// moderate one where it names none. Values beyond the nominal ranges are taken
// as given (a reverb room above 1.0 feeds back above unity and runs away); the
// fuzz targets try those, this run is about long use.
std::vector<int32_t> RandomValue(const params::SetParamInfo &p, Rng &rng) {
    float lo = 0, hi = 0;
    const char *dots = strstr(p.unit, "..");
    const bool ranged = dots != nullptr;
    if (ranged) {
        lo = static_cast<float>(atof(p.unit));
        hi = static_cast<float>(atof(dots + 2));
    }
    switch (p.form0) {
    case params::Form::Flag: return {rng.Range(0, 3) != 0};
    case params::Form::Index: return {rng.Range(0, 9), rng.Range(-1200, 1200)};
    case params::Form::Volume: return {rng.Range(0, 120)};
    case params::Form::Raw16: return {rng.Range(0, 32767)};
    case params::Form::Raw:
        if (p.form1 == params::Form::Raw) return {rng.Range(20, 300), rng.Range(100, 8000)};
        if (ranged) return {rng.Range(static_cast<int>(lo), static_cast<int>(hi))};
        return {rng.Range(30, 200)};  // a speaker's low end in Hz
    case params::Form::Div100:
        if (ranged) return {rng.Range(static_cast<int>(lo * 100), static_cast<int>(hi * 100))};
        // A gate above full scale lets the limiter pass what the 16-bit exit then clips.
        if (p.target == params::Target::LimiterGate) return {rng.Range(30, 100)};
        if (p.form1 == params::Form::Div100) return {rng.Range(0, 200), rng.Range(0, 200)};
        if (!strcmp(p.unit, "ms")) return {rng.Range(0, 2000)};
        return {rng.Range(0, 200)};
    default: return {};
    }
}

bool Finite(const float *p, size_t n, size_t *at) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) {
            *at = i;
            return false;
        }
    return true;
}

void CheckEngine(const PConvSingle_F32 &e, const char *name, double second) {
    if (!e.InstanceUsable() || e.state == nullptr) return;
    const PConvState &st = *e.state;
    const size_t bins = static_cast<size_t>(e.GetSegmentSize()) + 1;
    size_t at = 0;
    if (!Finite(st.overlap, static_cast<size_t>(e.GetSegmentSize()), &at))
        Finding("%.0f s: %s overlap[%zu] is %g", second, name, at, st.overlap[at]);
    for (int r = 0; r < st.ringSize; ++r)
        if (!Finite(st.accumReal[r], bins, &at) || !Finite(st.accumImag[r], bins, &at))
            Finding("%.0f s: %s accumulator %d bin %zu is not finite", second, name, r, at);
}

void CheckQueue(const WaveBuffer_R32 *q, const char *name, double second) {
    size_t at = 0;
    if (q != nullptr && q->sampleData != nullptr && !Finite(q->sampleData, q->sampleCount, &at))
        Finding("%.0f s: %s sample %zu is %g", second, name, at, q->sampleData[at]);
}

void CheckState(Fx &fx, const char *chain, double second) {
    ProcessUnit_FX &u = fx.unit();
    std::string n(chain);
    CheckQueue(u.floatBuffer, (n + " float buffer").c_str(), second);
    if (Convolver *c = u.convolverModule) {
        CheckEngine(c->leftEngine, (n + " convolver left engine").c_str(), second);
        CheckEngine(c->rightEngine, (n + " convolver right engine").c_str(), second);
        CheckQueue(c->inputFifo, (n + " convolver input queue").c_str(), second);
        CheckQueue(c->outputFifo, (n + " convolver output queue").c_str(), second);
    }
    if (VHE *v = u.vheModule) {
        CheckEngine(v->leftEngine, (n + " surround left engine").c_str(), second);
        CheckEngine(v->rightEngine, (n + " surround right engine").c_str(), second);
        CheckQueue(v->inputFifo, (n + " surround input queue").c_str(), second);
        CheckQueue(v->outputFifo, (n + " surround output queue").c_str(), second);
    }
    if (PlaybackGain *g = u.gainModule) {
        const double values[] = {g->invRatio, g->logScale, g->powerScale, g->appliedRatio};
        for (double v : values)
            if (!std::isfinite(v)) Finding("%.0f s: %s playback gain design value is %g", second, chain, v);
    }
}

// One chain: an instance, its audio and its watchers.
struct Chain {
    const char *name;
    int mode;
    uint32_t rate;
    int channels;
    Fx fx;
    Rng rng;
    uint64_t frames = 0;
    double seconds = 0;  // of audio, whatever the rates were
    std::vector<uint64_t> fullScaleRun;  // per channel, samples in a row at one full-scale value
    std::vector<int> lastRail;
    std::deque<std::string> history;
    uint64_t longestRun = 0;
    double phase = 0;

    Chain(const char *n, int m, uint32_t r, int ch, uint64_t seed) : name(n), mode(m), rate(r), channels(ch), rng{seed} {
        fullScaleRun.assign(static_cast<size_t>(ch), 0);
        lastRail.assign(static_cast<size_t>(ch), 0);
        fx.Configure(rate, channels);
        fx.Command(EFFECT_CMD_ENABLE, 0, nullptr);
        fx.Set(0x10001, {mode});
        for (const params::SetParamInfo &p : params::kSetParams)
            if (p.form0 == params::Form::Flag && p.id != 0x9004 && p.id != 0x9005) fx.Set(p.id, {1});
        StreamKernel(fx, rng, mode == 2);
    }

    void Change() {
        const double r = rng.Unit();
        if (r < 0.003) {
            // A new stream configuration: buffers and queues are made again.
            static constexpr uint32_t kRates[] = {44100, 48000, 22050, 96000};
            rate = kRates[rng.Next() % 4];
            channels = rng.Range(1, 2);
            fx.Configure(rate, channels);
            fullScaleRun.assign(static_cast<size_t>(channels), 0);
            lastRail.assign(static_cast<size_t>(channels), 0);
            Remember("configuration", {static_cast<int32_t>(rate), channels});
        } else if (r < 0.02) {
            StreamKernel(fx, rng, mode == 2);
            Remember("kernel", {});
        } else if (r < 0.03) {
            fx.Set(0x9003, {});
            Remember("reset parameter", {});
        } else if (r < 0.035) {
            fx.Set(0x10001, {mode});
            fx.Command(EFFECT_CMD_RESET, 0, nullptr);
            Remember("framework reset", {});
        } else {
            constexpr size_t kCount = sizeof params::kSetParams / sizeof params::kSetParams[0];
            const params::SetParamInfo &p = params::kSetParams[rng.Next() % kCount];
            if (p.target == params::Target::Mode || p.form0 == params::Form::Name || p.form0 == params::Form::Floats ||
                p.form0 == params::Form::Id3 || p.target == params::Target::ForceEnable ||
                p.target == params::Target::ForceEnableAllowed || p.target == params::Target::ResetAll)
                return;
            const std::vector<int32_t> v = RandomValue(p, rng);
            fx.Set(p.id, v);
            Remember(p.name, v);
        }
    }

    // The last settings changed, to tell what led to a finding.
    void Remember(const char *what, const std::vector<int32_t> &v) {
        std::string line = std::to_string(static_cast<long>(Seconds())) + " s " + what;
        for (int32_t w : v) line += " " + std::to_string(w);
        history.push_back(line);
        if (history.size() > 40) history.pop_front();
    }
    std::string History() const {
        std::string all;
        for (const std::string &h : history) all += "\n    " + h;
        return all;
    }

    void Block() {
        static constexpr size_t kBlocks[] = {128, 256, 441, 480, 512, 1024, 2048, 4096};
        const size_t n = kBlocks[rng.Next() % 8];
        std::vector<int16_t> buf(n * static_cast<size_t>(channels));
        // Music-like: tones that wander, noise, now and then a loud passage or silence.
        const double loud = rng.Unit() < 0.05 ? 1.0 : 0.3;
        const bool silent = rng.Unit() < 0.03;
        for (size_t i = 0; i < n; ++i) {
            phase += 2 * M_PI * (110.0 + 55.0 * std::sin(static_cast<double>(frames + i) * 1e-5)) / rate;
            for (int c = 0; c < channels; ++c) {
                double v = silent ? 0.0 : loud * (0.6 * std::sin(phase * (c + 1)) + 0.3 * (rng.Unit() * 2 - 1));
                buf[i * channels + c] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
            }
        }
        if (fx.Process(buf.data(), n) != 0) Finding("%s: process returned an error", name);
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) {
                const int16_t s = buf[i * channels + c];
                // Runs of one full-scale value: a square wave clipped between the two
                // rails is loud, not stuck.
                uint64_t &run = fullScaleRun[static_cast<size_t>(c)];
                const int rail = s >= 32767 ? 1 : s <= -32768 ? -1 : 0;
                int &last = lastRail[static_cast<size_t>(c)];
                run = rail != 0 && rail == last ? run + 1 : rail != 0 ? 1 : 0;
                last = rail;
                if (run > longestRun) longestRun = run;
                // Music clipped at one rail for half a second is a signal that has run away.
                if (run == rate / 2)
                    Finding("%s: channel %d stuck at %d for 0.5 s at %.0f s; settings before:%s", name, c, s, Seconds(),
                            History().c_str());
            }
        frames += n;
        seconds += static_cast<double>(n) / rate;
    }

    double Seconds() const { return seconds; }
};

}  // namespace

int main(int argc, char **argv) {
    double minutes = 120;
    uint64_t seed = 1;
    double reportEvery = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--minutes")) minutes = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--seed")) seed = strtoull(argv[i + 1], nullptr, 10);
        else if (!strcmp(argv[i], "--report-every")) reportEvery = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--without")) withheld.push_back(static_cast<int32_t>(strtol(argv[i + 1], nullptr, 0)));
    }
    dqx::log::SetSink([](void *, int, const char *, const char *) {}, nullptr);

    Chain chains[] = {{"headphone", 1, 44100, 2, seed * 2 + 1}, {"speaker", 2, 48000, 2, seed * 2 + 2}};
    const double audioSeconds = minutes * 60;
    const auto start = std::chrono::steady_clock::now();
    long baseRss = 0, peakRss = 0;
    double nextReport = reportEvery * 60, nextCheck = 1;
    while (chains[0].Seconds() < audioSeconds || chains[1].Seconds() < audioSeconds) {
        for (Chain &c : chains) {
            if (c.Seconds() >= audioSeconds) continue;
            if (c.rng.Unit() < 0.2) c.Change();
            c.Block();
        }
        const double t = chains[0].Seconds();
        if (t >= nextCheck) {
            nextCheck = t + 1;
            for (Chain &c : chains) CheckState(c.fx, c.name, c.Seconds());
            const long rss = RssKb();
            // Memory settles once every queue has grown to its largest block and the
            // longest kernels have been loaded; from then on it must stay put.
            if (t >= 120 && baseRss == 0) baseRss = rss;
            if (rss > peakRss) peakRss = rss;
            if (baseRss != 0 && rss > baseRss + 64 * 1024)
                Finding("resident memory grew from %ld kB to %ld kB by %.0f s of audio", baseRss, rss, t);
            // Two instances of two engines per float module, a forward and an inverse plan each.
            if (fft::LiveReferences() > 16) Finding("%d FFT plan references held by two instances", fft::LiveReferences());
            if (findings > 50) break;
        }
        if (t >= nextReport) {
            nextReport += reportEvery * 60;
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            printf("%.0f min of audio per chain, %.1fx realtime, rss %ld kB (settled %ld kB), longest full-scale run %llu/%llu samples, %d findings\n",
                   t / 60, 2 * t / wall, RssKb(), baseRss, static_cast<unsigned long long>(chains[0].longestRun),
                   static_cast<unsigned long long>(chains[1].longestRun), findings);
            fflush(stdout);
        }
    }
    printf("soak done: %.0f min of audio per chain, peak rss %ld kB, %d findings\n", chains[0].Seconds() / 60, peakRss,
           findings);
    return findings == 0 ? 0 : 1;
}
