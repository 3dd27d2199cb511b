// Runs one of the library's chains on the comparison's noise, exactly as the
// framework would: dlopen, the AELI record, commands, then the process entry
// in 1024-frame blocks. Only the block loop is timed; reading the input and
// writing the output are timed apart and reported beside it.
//
//   compare_fxrun LIBRARY CASE NOISE.s16 KERNEL.f32 KERNEL.wav [OUT.s16]
#include <malloc.h>

#include <cstring>

#include "client/EffectClient.h"
#include "common.h"
#include "convolution/Crc32.h"
#include "platform/EffectApi.h"
#include "unit/ParamTable.h"

namespace {

// Times an effect library through its public entry points, under one named set of parameters. main
// looks up the case, loads the library, creates an instance, then configures and enables it before
// sending any parameter. Settings travel as named words that Set turns into parameter records, and
// a kernel goes either in checked chunks or as a file path. Heap use is read around this setup,
// and only then is the audio loaded and run through the instance block by block. A refused setting
// ends the program, so no result is printed for a chain that was only partly set up.
constexpr int kBlock = 1024;

// One parameter and the 32-bit words of its value, sent together in a single record: {0, 400}
// makes an 8-byte value. `name` is a bare pointer, so its text must outlive the Setting, and it
// has to match an entry of params::kSetParams.
struct Setting {
    const char *name;
    std::vector<int32_t> words;
};

// Settings that make each module do its work (the defaults leave some of them
// transparent); the heavier mode where a module has several.
const std::vector<Setting> kEqualizer = {
    {"headphone.eq.enable", {1}},   {"headphone.eq.band", {0, 400}},  {"headphone.eq.band", {1, 300}},
    {"headphone.eq.band", {2, 150}}, {"headphone.eq.band", {3, 0}},    {"headphone.eq.band", {4, -100}},
    {"headphone.eq.band", {5, -150}}, {"headphone.eq.band", {6, 0}},  {"headphone.eq.band", {7, 150}},
    {"headphone.eq.band", {8, 250}}, {"headphone.eq.band", {9, 300}},
};
// Lists are sent in the order written here, the enable switch first.
const std::vector<Setting> kStereo = {{"headphone.stereo.enable", {1}},
                                      {"headphone.stereo.widen", {150}},
                                      {"headphone.stereo.mid_image", {100}},
                                      {"headphone.stereo.depth", {200}}};
const std::vector<Setting> kDiff = {{"headphone.diff_surround.enable", {1}}, {"headphone.diff_surround.delay", {500}}};
const std::vector<Setting> kReverb = {{"headphone.reverb.enable", {1}}, {"headphone.reverb.room_size", {50}},
                                      {"headphone.reverb.width", {100}}, {"headphone.reverb.damp", {50}},
                                      {"headphone.reverb.wet", {30}},    {"headphone.reverb.dry", {100}}};
const std::vector<Setting> kGain = {{"headphone.gain.enable", {1}},
                                    {"headphone.gain.ratio", {100}},
                                    {"headphone.gain.volume", {100}},
                                    {"headphone.gain.max_gain", {300}}};
const std::vector<Setting> kDynamic = {{"headphone.dynamic.enable", {1}}, {"headphone.dynamic.bass_gain", {150}}};
const std::vector<Setting> kBass = {{"headphone.bass.enable", {1}},
                                    {"headphone.bass.mode", {1}},
                                    {"headphone.bass.speaker", {80}},
                                    {"headphone.bass.factor", {50}}};
const std::vector<Setting> kClarity = {
    {"headphone.clarity.enable", {1}}, {"headphone.clarity.mode", {2}}, {"headphone.clarity.amount", {50}}};
const std::vector<Setting> kCrossfeed = {{"headphone.crossfeed.enable", {1}}, {"headphone.crossfeed.preset", {0}}};
const std::vector<Setting> kSurround = {{"headphone.surround.enable", {1}}, {"headphone.surround.level", {2}}};

// The speaker set has its own IDs for the same modules.
std::vector<Setting> ForSpeaker(const std::vector<Setting> &hp) {
    std::vector<Setting> out;
    for (const Setting &s : hp) {
        std::string name = s.name;
        // Swaps the first nine characters without checking them, so each name given must begin
        // with "headphone": "headphone.eq.band" becomes "speaker.eq.band".
        name.replace(0, strlen("headphone"), "speaker");
        // `name` dies at the end of this pass while Setting keeps only a pointer, hence the copy
        // on the heap.
        out.push_back({strdup(name.c_str()), s.words});
    }
    return out;
}

// One selectable run. `mode` is sent as a parameter and also picks the name prefix for the
// convolver, 2 for "speaker" and otherwise "headphone", so the groups must use names from the
// matching set. Groups are applied in order, before the kernel.
struct Case {
    const char *name;
    int mode;
    std::vector<std::vector<Setting>> groups;
    int convolver;  // 0 none, 1 streamed kernel, 2 kernel file
};

// The single-module cases move the limiters' gate to 10 times full scale, so
// that a module whose output passes full scale is not charged with the
// limiters' limiting work (the limiters still run every sample). The chains
// keep the default gate: their sox counterparts have a limiter too.
const std::vector<Setting> kGateAside = {{"headphone.master.limiter", {1000}}};
const std::vector<Setting> kSpeakerGateAside = {{"speaker.master.limiter", {1000}}};

// The idle cases send only the limiter gate, which gives the base cost to hold a single module
// against. hp_conv_vhe and hp_conv_vhe_file have the same groups and differ only in how the kernel
// reaches the library.
std::vector<Case> Cases() {
    const std::vector<Setting> speakerCorrection = {{"speaker.correction.enable", {1}}};
    const std::vector<Setting> speakerGain = ForSpeaker(kGain);
    return {
        {"idle_hp", 1, {kGateAside}, 0},
        {"idle_spk", 2, {kSpeakerGateAside}, 0},
        {"hp", 1, {kEqualizer, kStereo, kDiff, kReverb, kGain, kDynamic, kBass, kClarity, kCrossfeed}, 0},
        {"hp_conv_vhe", 1, {kEqualizer, kStereo, kDiff, kReverb, kGain, kDynamic, kBass, kClarity, kCrossfeed, kSurround}, 1},
        {"hp_conv_vhe_file", 1, {kEqualizer, kStereo, kDiff, kReverb, kGain, kDynamic, kBass, kClarity, kCrossfeed, kSurround}, 2},
        {"spk", 2, {ForSpeaker(kEqualizer), ForSpeaker(kReverb), speakerCorrection, speakerGain}, 0},
        {"eq", 1, {kEqualizer, kGateAside}, 0},
        {"stereo", 1, {kStereo, kGateAside}, 0},
        {"diff", 1, {kDiff, kGateAside}, 0},
        {"reverb", 1, {kReverb, kGateAside}, 0},
        {"gain", 1, {kGain, kGateAside}, 0},
        {"dynamic", 1, {kDynamic, kGateAside}, 0},
        {"bass", 1, {kBass, kGateAside}, 0},
        {"clarity", 1, {kClarity, kGateAside}, 0},
        {"crossfeed", 1, {kCrossfeed, kGateAside}, 0},
        {"correction", 2, {speakerCorrection, kSpeakerGateAside}, 0},
        {"surround", 1, {kSurround, kGateAside}, 0},
        {"convolver", 1, {kGateAside}, 1},
    };
}

// Exits on an unknown name, so callers can use the result unchecked. The scan through the table is
// linear, which is fine because it runs only during setup.
int32_t IdOf(const char *name) {
    for (const params::SetParamInfo &p : params::kSetParams)
        if (strcmp(p.name, name) == 0) return p.id;
    fprintf(stderr, "no parameter named %s\n", name);
    exit(2);
}

void Set(dqxclient::Instance &fx, const char *name, const std::vector<int32_t> &words) {
    if (fx.SetParam(IdOf(name), words) != 0) {
        fprintf(stderr, "SET_PARAM %s refused\n", name);
        exit(1);
    }
}

int32_t Get(dqxclient::Instance &fx, int32_t id) {
    int32_t value = -1;
    return fx.GetParam(id, &value) == 0 ? value : -1;
}

// The controlling application's way: prepare, chunks of 2046 floats, commit
// with the CRC-32 of all of them.
void StreamKernel(dqxclient::Instance &fx, const char *prefix, const std::vector<float> &kernel) {
    const std::string p = prefix;
    const int32_t transfer = 7, kernelId = 4242;
    Set(fx, (p + ".convolver.prepare").c_str(), {transfer, 2, 0});
    const int32_t chunkId = IdOf((p + ".convolver.chunk").c_str());
    for (size_t at = 0; at < kernel.size(); at += params::kMaxChunkFloats) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(params::kMaxChunkFloats, kernel.size() - at));
        fx.SetRecord(dqxclient::ChunkRecord(chunkId, transfer, kernel.data() + at, n));
    }
    const uint32_t crc = crc32::OfFloats(kernel.data(), kernel.size());
    Set(fx, (p + ".convolver.commit").c_str(), {transfer, static_cast<int32_t>(crc), kernelId});
    if (Get(fx, 0x800A) != kernelId) {
        fprintf(stderr, "the streamed kernel was not taken\n");
        exit(1);
    }
}

void NameKernel(dqxclient::Instance &fx, const char *prefix, const std::string &path) {
    fx.SetRecord(dqxclient::NameRecord(IdOf((std::string(prefix) + ".convolver.kernel").c_str()), path));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s LIBRARY CASE NOISE.s16 KERNEL.f32 KERNEL.wav [OUT.s16]\n", argv[0]);
        return 2;
    }
    const Case *chosen = nullptr;
    static const std::vector<Case> cases = Cases();
    for (const Case &c : cases)
        if (strcmp(c.name, argv[2]) == 0) chosen = &c;
    if (chosen == nullptr) {
        fprintf(stderr, "unknown case %s; cases:", argv[2]);
        for (const Case &c : cases) fprintf(stderr, " %s", c.name);
        fprintf(stderr, "\n");
        return 2;
    }

    dqxclient::Library library;
    std::string error;
    if (!library.Load(argv[1], &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Heap held by the instance: what it holds after its settings (and kernel)
    // minus what the process held before it was created.
    const auto heapInUse = [] {
        const struct mallinfo2 m = mallinfo2();
        return static_cast<long>(m.uordblks + m.hblkhd);
    };
    const long heapBefore = heapInUse();
    dqxclient::Instance fx(library);
    if (!fx.Create(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    if (fx.Configure(cmp::kRate, 2) != 0 || fx.Simple(EFFECT_CMD_ENABLE) != 0) {
        fprintf(stderr, "configuration refused\n");
        return 1;
    }
    Set(fx, "mode", {chosen->mode});
    for (const std::vector<Setting> &group : chosen->groups)
        for (const Setting &s : group) Set(fx, s.name, s.words);
    const char *prefix = chosen->mode == 2 ? "speaker" : "headphone";
    if (chosen->convolver != 0) {
        if (chosen->convolver == 1)
            StreamKernel(fx, prefix, cmp::ReadRaw<float>(argv[4]));
        else
            NameKernel(fx, prefix, argv[5]);
        Set(fx, (std::string(prefix) + ".convolver.enable").c_str(), {1});
    }

    const long instanceBytes = heapInUse() - heapBefore;

    double t0 = cmp::WallSeconds();
    std::vector<int16_t> audio = cmp::ReadRaw<int16_t>(argv[3]);
    const double readSeconds = cmp::WallSeconds() - t0;
    const long frames = static_cast<long>(audio.size() / 2);
    // Touched before the clock starts, so that first-touch page faults stay out.
    std::vector<int16_t> out(audio.size(), 1);

    const double cpu0 = cmp::CpuSeconds(), wall0 = cmp::WallSeconds();
    for (long at = 0; at + kBlock <= frames; at += kBlock) {
        if (fx.Process(audio.data() + 2 * at, out.data() + 2 * at, kBlock) != 0) {
            fprintf(stderr, "process failed\n");
            return 1;
        }
    }
    const double cpu = cmp::CpuSeconds() - cpu0, wall = cmp::WallSeconds() - wall0;

    double writeSeconds = 0.0;
    if (argc > 6) {
        t0 = cmp::WallSeconds();
        cmp::WriteRaw(argv[6], out);
        writeSeconds = cmp::WallSeconds() - t0;
    }
    fx.Release();
    cmp::Report(chosen->name, cpu, wall, readSeconds, writeSeconds, frames / kBlock * kBlock, instanceBytes);
    return 0;
}
