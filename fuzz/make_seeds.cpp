// Writes the seed corpora of the fuzz targets: for the control target one input
// per parameter ID (a well-formed record in a short session that configures,
// enables, selects the mode, sets the value and processes audio) and one per
// status query; for the kernel target a few sound files and raw float kernels.
//   make_seeds <corpus dir>     (writes <dir>/control and <dir>/kernel)
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "unit/ParamRanges.h"
#include "unit/ParamTable.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first whatever the host's byte order, so 44100 (0xAC44) becomes 44 AC 00 00. The WAV
// header fields rely on this order as well as the fuzz inputs.
void Put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Ops of the control target, in its input format.
void Config(Bytes &b, bool mono = false) {
    b.insert(b.end(), {0, 0, static_cast<uint8_t>(mono ? 0x01 : 0x00), 0, 0, 0, 0});
    Put16(b, 0);
    b.push_back(0);
}
void Enable(Bytes &b) { b.insert(b.end(), {1, 0}); }
// Gives the position in kSetParams, which a seed stores in place of the ID. Seeds written earlier
// keep their old positions, so write the corpus again after rows are moved or inserted. An ID
// missing from the table gives -1, which the callers' cast turns into 255.
int Index(int32_t id) {
    int i = 0;
    for (const params::SetParamInfo &p : params::kSetParams) {
        if (p.id == id) return i;
        ++i;
    }
    return -1;
}
// The third byte is the word count less one, so {7, 1, 0} stores 2. Pass one to four words: an
// empty list would wrap to 255, and five would give 4, the value SetName puts there.
void SetWords(Bytes &b, int32_t id, std::vector<int32_t> words) {
    b.insert(b.end(), {5, static_cast<uint8_t>(Index(id)), static_cast<uint8_t>(words.size() - 1), 0});
    for (int32_t w : words) Put32(b, static_cast<uint32_t>(w));
    b.insert(b.end(), {0, 0});
}
void SetName(Bytes &b, int32_t id, uint8_t file) { b.insert(b.end(), {5, static_cast<uint8_t>(Index(id)), 4, 0, file, 0, 0}); }
void SetChunk(Bytes &b, int32_t id, uint16_t count) {
    b.insert(b.end(), {5, static_cast<uint8_t>(Index(id)), 5, 0, 0});
    Put16(b, count);
    for (uint16_t i = 0; i < count; ++i) {
        // Signs alternate under a slow decay: -0.25 at i = 0, about 0.495 at i = 1. The values are
        // finite for any count.
        float f = std::exp(-0.01f * i) * (i % 2 ? 0.5f : -0.25f);
        uint32_t u;
        memcpy(&u, &f, 4);
        Put32(b, u);
    }
    b.insert(b.end(), {0, 0});
}
// Each op takes 34 bytes: a 10-byte head and four 6-byte groups that differ in their last number,
// 777 to 780. The constants are fixed, so repeated runs write identical seeds.
void Process(Bytes &b, uint8_t framesSel, uint8_t arrangement = 0) {
    b.insert(b.end(), {7, framesSel, arrangement, 0, 2, 200});
    Put32(b, 12345);
    for (int s = 0; s < 4; ++s) {
        b.insert(b.end(), {2, 100});
        Put32(b, 777u + s);
    }
}
// The ID is stored as its offset from 0x8000 in one byte, 0x800A as 0x0A, so it must lie in 0x8000
// to 0x80FF.
void Get(Bytes &b, int32_t id) { b.insert(b.end(), {6, static_cast<uint8_t>(id - 0x8000), 0, 0, 0}); }
void Stream(Bytes &b, uint8_t sel, uint16_t frames, uint8_t shape, uint32_t kernelId) {
    b.insert(b.end(), {8, sel});
    Put16(b, frames);
    b.push_back(shape);
    Put32(b, kernelId);
}
void CommitMirror(Bytes &b, uint8_t sel, uint32_t kernelId) {
    b.insert(b.end(), {10, sel});
    Put32(b, kernelId);
}

// A file that cannot be opened is reported and skipped, and the caller goes on with the other
// seeds.
void Write(const std::string &path, const Bytes &b) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return;
    }
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}


Bytes Wav(int channels, int frames, bool floats) {
    Bytes b;
    const int bytesPer = floats ? 4 : 2;
    const uint32_t dataBytes = static_cast<uint32_t>(frames * channels * bytesPer);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36. One channel of 64 16-bit frames has 128 data bytes, so 164 is
    // stored and the file is 172 bytes long.
    Put32(b, 36 + dataBytes);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(b, 16);
    // Format tag 3 is IEEE float, 1 is integer PCM; it must agree with bytesPer.
    Put16(b, floats ? 3 : 1);
    Put16(b, static_cast<uint16_t>(channels));
    Put32(b, 44100);
    Put32(b, static_cast<uint32_t>(44100 * channels * bytesPer));
    Put16(b, static_cast<uint16_t>(channels * bytesPer));
    Put16(b, static_cast<uint16_t>(8 * bytesPer));
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    Put32(b, dataBytes);
    for (int i = 0; i < frames * channels; ++i) {
        // The index runs over interleaved samples, so the channels share one decay. Magnitudes
        // stay below 0.8, which keeps the 16-bit scaling in range.
        float v = std::exp(-0.02f * i) * (i % 3 ? 0.8f : -0.4f);
        if (floats) {
            uint32_t u;
            memcpy(&u, &v, 4);
            Put32(b, u);
        } else {
            // Through int16_t first, because converting a negative float straight to an unsigned
            // type is undefined. The first sample, -0.4, becomes -13106.
            Put16(b, static_cast<uint16_t>(static_cast<int16_t>(v * 32767.0f)));
        }
    }
    return b;
}

Bytes KernelSeed(uint8_t flags, uint32_t kernelId, uint8_t cross, const Bytes &kernel) {
    Bytes b{flags};
    Put32(b, kernelId);
    b.push_back(cross);
    b.insert(b.end(), kernel.begin(), kernel.end());
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const std::string control = root + "/control", kernel = root + "/kernel";
    // The root comes first since mkdir creates a single level. Results are ignored so that
    // existing directories can be reused.
    mkdir(root.c_str(), 0755);
    mkdir(control.c_str(), 0755);
    mkdir(kernel.c_str(), 0755);

    // One seed per SET_PARAM ID, with a value of the form it expects.
    for (const params::SetParamInfo &p : params::kSetParams) {
        const bool speaker = p.id >= 0x1002E;
        Bytes b;
        Config(b);
        Enable(b);
        SetWords(b, 0x10001, {speaker ? 2 : 1});
        // The module's own switch first ("headphone.reverb.enable" for "headphone.reverb.wet"),
        // so that the value is heard.
        const std::string full = p.name, family = full.substr(0, full.rfind('.') + 1);
        for (const params::SetParamInfo &q : params::kSetParams)
            if (q.id != p.id && std::string(q.name) == family + "enable") SetWords(b, q.id, {1});
        switch (p.form0) {
        case params::Form::Name:
            SetWords(b, speaker ? 0x1002E : 0x10002, {1});
            SetName(b, p.id, 0);
            break;
        // A chunk needs a transfer around it: begin with transfer 7 and one channel, send 300
        // floats, then commit under kernel ID 4242.
        case params::Form::Floats:
            SetWords(b, speaker ? 0x1002E : 0x10002, {1});
            SetWords(b, speaker ? 0x10030 : 0x10004, {7, 1, 0});
            SetChunk(b, p.id, 300);
            CommitMirror(b, speaker ? 1 : 0, 4242);
            break;
        // This form covers the IDs that begin a transfer and those that commit one. A begin is
        // completed with the chunk ID that follows it; 200 floats in two channels are 100 frames.
        case params::Form::Id3:
            SetWords(b, speaker ? 0x1002E : 0x10002, {1});
            if (p.id == 0x10004 || p.id == 0x10030) {
                SetWords(b, p.id, {9, 2, 0});
                SetChunk(b, p.id + 1, 200);
                CommitMirror(b, speaker ? 1 : 0, 99);
            } else {
                Stream(b, speaker ? 0x83 : 0x03, 3000, 1, 17);
                SetWords(b, p.id, {1, 0, 5});  // a commit nothing was prepared for
            }
            break;
        case params::Form::Index: SetWords(b, p.id, {3, -350}); break;
        case params::Form::Flag: SetWords(b, p.id, {1}); break;
        // Values are in hundredths, so 50 means 0.5. The vectors are spelled out because a braced
        // list cannot be an operand of the conditional operator.
        case params::Form::Div100: SetWords(b, p.id, p.form1 == params::Form::Div100 ? std::vector<int32_t>{50, 120} : std::vector<int32_t>{50}); break;
        case params::Form::Volume: SetWords(b, p.id, {80}); break;
        case params::Form::Raw:
            SetWords(b, p.id, p.form1 == params::Form::Raw ? std::vector<int32_t>{120, 3000} : std::vector<int32_t>{1});
            break;
        case params::Form::Raw16: SetWords(b, p.id, {300}); break;
        default: SetWords(b, p.id, {0}); break;
        }
        Process(b, 8);
        Process(b, 8);
        Process(b, 9, 1);
        Get(b, 0x800A);
        char name[64];
        snprintf(name, sizeof name, "/set-%05x", static_cast<unsigned>(p.id));
        Write(control + name, b);
    }
    // Every value of the settings that choose among a few modes (0..2 and the
    // like), each heard.
    for (const params::SetParamInfo &p : params::kSetParams) {
        const params::ValueRange *range = params::FindValueRange(p, 0);
        // The null test must precede the uses of range. A span of at most 4 means no more than
        // five files per parameter; 0..2 gives three.
        if (p.form0 != params::Form::Raw || range == nullptr || range->kind == params::Kind::Toggle ||
            range->kind == params::Kind::Float || range->hi - range->lo > 4)
            continue;
        const int lo = static_cast<int>(range->lo), hi = static_cast<int>(range->hi);
        const std::string full = p.name, family = full.substr(0, full.rfind('.') + 1);
        for (int v = lo; v <= hi; ++v) {
            Bytes b;
            Config(b);
            Enable(b);
            SetWords(b, 0x10001, {p.id >= 0x1002E ? 2 : 1});
            for (const params::SetParamInfo &q : params::kSetParams)
                if (std::string(q.name) == family + "enable") SetWords(b, q.id, {1});
            // Set after the enable switch, so that when the parameter is that switch its own value
            // is the last one sent.
            SetWords(b, p.id, {v});
            for (int i = 0; i < 3; ++i) Process(b, 8);
            char name[64];
            // The value suffix keeps these files from overwriting the one the first loop wrote for
            // the same ID.
            snprintf(name, sizeof name, "/set-%05x-%d", static_cast<unsigned>(p.id), v);
            Write(control + name, b);
        }
    }
    for (const params::StatusInfo &s : params::kStatusParams) {
        Bytes b;
        Config(b, true);
        Enable(b);
        SetWords(b, 0x9002, {1});
        Process(b, 5, 1);
        Get(b, s.id);
        char name[64];
        snprintf(name, sizeof name, "/get-%04x", static_cast<unsigned>(s.id));
        Write(control + name, b);
    }
    // Every module of each chain at once, with a streamed kernel.
    for (int mode = 1; mode <= 2; ++mode) {
        Bytes b;
        Config(b);
        Enable(b);
        b.insert(b.end(), {9, static_cast<uint8_t>(mode), 0xFF, 0x1F});
        Stream(b, mode == 1 ? 0x03 : 0x83, 5000, 1, 1000 + mode);
        // Six blocks pair both frame selectors with arrangements 0, 1 and 2 once each: 7/0, 8/1,
        // 7/2, 8/0, 7/1, 8/2.
        for (int i = 0; i < 6; ++i) Process(b, i % 2 ? 8 : 7, static_cast<uint8_t>(i % 3));
        char name[64];
        snprintf(name, sizeof name, "/chain-%d", mode);
        Write(control + name, b);
    }

    // Kernel target: sound files and raw floats.
    Write(kernel + "/wav-mono-pcm16", KernelSeed(0x01, 11, 0, Wav(1, 64, false)));
    Write(kernel + "/wav-stereo-float", KernelSeed(0x07, 12, 30, Wav(2, 300, true)));
    // 0x1B sets a stereo stream, speaker mode and the speaker IDs, and bits 4-6 hold 1, which
    // selects blocks of 1024 frames.
    Write(kernel + "/wav-stereo-speaker", KernelSeed(0x1B, 13, 0, Wav(2, 5000, false)));
    Write(kernel + "/wav-too-short", KernelSeed(0x21, 14, 0, Wav(1, 15, false)));
    Write(kernel + "/wav-three-channels", KernelSeed(0x81, 15, 0, Wav(3, 40, false)));
    Bytes raw;
    for (int i = 0; i < 4100; ++i) {
        // A unit impulse with a weak decaying tail, finite throughout.
        float f = i == 0 ? 1.0f : std::exp(-0.001f * i) * 0.1f;
        uint32_t u;
        memcpy(&u, &f, 4);
        Put32(raw, u);
    }
    // 0x35 selects a stereo stream, a two-channel kernel and blocks of 441 frames. The 4100 floats
    // fill 16400 bytes, so no padding is added and each channel gets 2050 frames; the target then
    // expects ID 16 to be reported.
    Write(kernel + "/raw-floats", KernelSeed(0x35, 16, 50, raw));
    return 0;
}
