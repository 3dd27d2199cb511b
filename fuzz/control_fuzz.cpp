// Decodes the fuzzer's bytes into framework calls on one instance: configuration
// records of any content, enable, disable, reset, other command codes, SET_PARAM
// and GET_PARAM records of any size and ID, streamed kernels, and process calls
// with any frame count, buffer arrangement and samples. After every call it
// checks what the framework relies on: the effect writes exactly the frames it
// was given and nothing around them, never writes past the reply size, passes
// audio through untouched where it must, and answers only with its known codes.
//
// Input format (each op is one selector byte and its operands; reads past the
// end yield zeros): see the Op enum and the Decode* functions below; the seed
// corpus in fuzz/corpus/control is written by make_seeds.cpp in this format.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "convolution/Crc32.h"
#include "fuzz/FuzzSession.h"
#include "unit/ParamTable.h"
#include "unit/ProcessUnit_FX.h"

namespace {

using fuzz::Fail;
using fuzz::GuardedSamples;
using fuzz::Reader;

// Run picks an op as the selector byte modulo kOpCount, so every byte value decodes: 7 and 18 both
// give kProcess. Renumbering an op, or adding one (which changes the modulus), makes stored inputs
// decode differently.
enum Op : uint8_t {
    kConfig = 0,
    kEnable = 1,
    kDisable = 2,
    kReset = 3,
    kOtherCommand = 4,
    kSetParam = 5,
    kGetParam = 6,
    kProcess = 7,
    kStream = 8,
    kPreset = 9,
    kCommitMirror = 10,
    kOpCount = 11,
};

// The stores are allocated with two samples per frame, so any frame count up to this one fits in
// mono and in stereo. DecodeConfig and DecodeProcess keep their counts within it.
constexpr size_t kStoreFrames = 8192;          // configured and provider buffers
constexpr size_t kMaxFramesPerInput = 120000;  // keeps one input cheap

// Reply buffer with a guard after the size the effect is told about.
struct Reply {
    // Twice the largest size on offer (32), so at least half of the array serves as the guard.
    uint8_t bytes[64];
    // The effect gets a pointer to size and may change it; told keeps the original offer for Check
    // to compare with.
    uint32_t size = 0;
    uint32_t told = 0;
    bool null = false;

    // The selector modulo 8 picks the shape: 0 offers 32 bytes, 4 offers none, 5 offers 3 (too few
    // for a status word). With 7 the data pointer is null while the index wraps to entry 0, so 32
    // bytes are still announced.
    explicit Reply(uint8_t sel) {
        static constexpr uint32_t kSizes[] = {32, 20, 12, 4, 0, 3, 16};
        // The pattern also exposes a status that was not written: four such bytes read as neither
        // 0 nor -EINVAL, which DecodeSetParam reports.
        memset(bytes, 0xA5, sizeof bytes);
        null = sel % 8 == 7;
        size = told = kSizes[sel % 8 % 7];
    }
    uint32_t *sizePtr() { return &size; }
    void *data() { return null ? nullptr : bytes; }
    // The effect may lower the size but not raise it, and all bytes from told onwards must still
    // hold the fill pattern. A null reply has nothing to inspect.
    void Check(const char *what) const {
        if (null) return;
        if (size > told) Fail("%s: reply size grew from %u to %u", what, told, size);
        for (uint32_t i = told; i < sizeof bytes; ++i)
            if (bytes[i] != 0xA5) Fail("%s: reply byte %u written beyond the %u bytes offered", what, i, told);
    }
    // Meaningful only for a non-null reply with told >= 4; callers test both first.
    int32_t Status() const {
        int32_t s;
        memcpy(&s, bytes, 4);
        return s;
    }
};

// The state of one fuzz input: the effect instance, the memory it may be pointed at, and a model
// of what it was told. The Decode methods update the model as they issue calls, and DecodeProcess
// uses it to predict the buffers and the result of a process call. The providers carry this
// object's address as their cookie, so it must stay where it was built.
class Session {
public:
    Session()
        : cfgIn_(kStoreFrames * 2), cfgOut_(kStoreFrames * 2), provIn_(kStoreFrames * 2), provOut_(kStoreFrames * 2) {}

    bool ok() const { return fx_.ok(); }
    void Run(Reader &in);

private:
    void DecodeConfig(Reader &in);
    void DecodeCommand(Reader &in, uint32_t code);
    void DecodeOther(Reader &in);
    void DecodeSetParam(Reader &in);
    void DecodeGetParam(Reader &in);
    void DecodeProcess(Reader &in);
    void DecodeStream(Reader &in);
    void DecodePreset(Reader &in);
    void CommitMirror(Reader &in);
    void MirrorSetParam(int32_t id, const std::vector<uint8_t> &record, uint32_t vsize);

    static int32_t GetBuffer(void *cookie, audio_buffer_t *buffer);
    static int32_t ReleaseBuffer(void *cookie, audio_buffer_t *buffer);

    fuzz::Instance fx_;
    // What the effect was told about buffers and providers (the configuration
    // stores them before validating anything else).
    audio_buffer_t cfgInBuf_{}, cfgOutBuf_{};
    buffer_provider_t inProv_{}, outProv_{};
    // These outlive a single call because the effect keeps the pointers from its configuration;
    // DecodeProcess refills them before each process call.
    GuardedSamples cfgIn_, cfgOut_, provIn_, provOut_;
    size_t providerFrames_ = 0;
    // Buffers handed out and given back within the current process call. GetBuffer also picks its
    // store by taken_, so both must be zeroed before each call.
    int taken_ = 0, given_ = 0;
    size_t framesUsed_ = 0;
    // The transfer the effect is collecting, as far as we can tell.
    uint32_t mirrorId_ = 0;
    // Floats of the accepted chunks in order of arrival; CommitMirror computes the CRC over them.
    std::vector<float> mirror_;
};

// Input and output providers share this function and cookie, so only the order of the requests
// tells them apart. If the output alone comes from a provider, its request is the first and
// receives provIn_.
int32_t Session::GetBuffer(void *cookie, audio_buffer_t *buffer) {
    Session *s = static_cast<Session *>(cookie);
    if (buffer->frameCount != 0 || buffer->raw != nullptr) Fail("provider asked with a request that is not zeroed");
    // The first buffer of a process call comes from the input store, the second from the output store.
    buffer->frameCount = s->providerFrames_;
    buffer->raw = s->taken_ == 0 ? s->provIn_.data() : s->provOut_.data();
    ++s->taken_;
    return 0;
}

// Catches a surplus return at the moment it happens; a buffer that is kept shows up in
// DecodeProcess, which compares the two counts after the call.
int32_t Session::ReleaseBuffer(void *cookie, audio_buffer_t *) {
    Session *s = static_cast<Session *>(cookie);
    ++s->given_;
    if (s->given_ > s->taken_) Fail("provider buffer given back that was never taken");
    return 0;
}

// Builds a configuration from selector bytes, sends it, and records which buffers and providers
// the effect now holds. Whether it was accepted is not judged here: DecodeProcess reads
// configValid from the unit.
void Session::DecodeConfig(Reader &in) {
    static constexpr uint32_t kRates[] = {44100, 48000, 22050, 22049, 96000, 8000, 0};
    static constexpr uint32_t kMasks[] = {AUDIO_CHANNEL_OUT_STEREO, AUDIO_CHANNEL_OUT_MONO, 0x3F, 0};
    effect_config_t c{};
    const uint8_t rateSel = in.U8();
    uint32_t rate = rateSel % 8 == 7 ? in.U32() : kRates[rateSel % 8];
    // The top bit is independent of the low three that select the rate: 0x81 gives 48000 in and
    // 48001 out.
    uint32_t rateOut = rateSel & 0x80 ? rate + 1 : rate;  // a mismatch
    const uint8_t chSel = in.U8();
    uint32_t chIn = chSel % 4 == 3 ? in.U32() : kMasks[chSel % 4];
    uint32_t chOut = (chSel >> 2) % 4 == 3 ? in.U32() : kMasks[(chSel >> 2) % 4];
    // Bits 4 and 5 both clear force equal masks, so 0x04 gives stereo on both sides while 0x14
    // gives stereo in and mono out. An output mask read as a raw word is consumed from the input
    // even when it is replaced here.
    if ((chSel >> 4) % 4 == 0) chOut = chIn;
    const uint8_t fmtSel = in.U8();
    const uint8_t maskIn = in.U8(), maskOut = in.U8();
    const uint8_t extra = in.U8();
    // The modulus allows 0 to kStoreFrames inclusive, so a configured buffer does not claim more
    // frames than its store holds.
    const uint16_t frames = in.U16() % (kStoreFrames + 1);

    c.inputCfg.samplingRate = rate;
    c.outputCfg.samplingRate = rateOut;
    c.inputCfg.channels = chIn;
    c.outputCfg.channels = chOut;
    // The format and access mode fields share the bits of one byte. A value of 0 gives 16-bit PCM
    // and access mode 0 on both sides; 0x10 changes only the input's access mode.
    c.inputCfg.format = fmtSel & 1 ? static_cast<uint8_t>(fmtSel | 2) : AUDIO_FORMAT_PCM_16_BIT;
    c.outputCfg.format = fmtSel & 2 ? static_cast<uint8_t>(fmtSel >> 2) : AUDIO_FORMAT_PCM_16_BIT;
    c.inputCfg.accessMode = static_cast<uint8_t>(fmtSel >> 4);
    c.outputCfg.accessMode = static_cast<uint8_t>(fmtSel >> 6);
    // Seeds write 0 for "rate, channels and format".
    c.inputCfg.mask = maskIn == 0 ? 0x0E : maskIn & 0x3F;
    c.outputCfg.mask = maskOut == 0 ? 0x0E : maskOut & 0x3F;

    // Two bits of extra per side choose no buffer, the side's own store or the other side's. With
    // extra = 0x09 both sides point to cfgIn_, which makes the configured buffers in-place.
    int16_t *inRaw[] = {nullptr, cfgIn_.data(), cfgOut_.data(), nullptr};
    int16_t *outRaw[] = {nullptr, cfgOut_.data(), cfgIn_.data(), nullptr};
    c.inputCfg.buffer.raw = inRaw[extra % 4];
    c.inputCfg.buffer.frameCount = frames;
    c.outputCfg.buffer.raw = outRaw[(extra >> 2) % 4];
    // Halving only the output's count makes the two sides disagree, which DecodeProcess expects to
    // be refused with -EINVAL when both configured buffers are used.
    c.outputCfg.buffer.frameCount = extra & 0x40 ? frames / 2 : frames;
    buffer_provider_t prov{};
    // Cases 2 and 3 give a provider with just one of its two callbacks; the choose step in
    // DecodeProcess treats such a provider as none.
    switch ((extra >> 4) % 4) {
    case 1: prov = {GetBuffer, ReleaseBuffer, this}; break;
    case 2: prov = {GetBuffer, nullptr, this}; break;
    case 3: prov = {nullptr, ReleaseBuffer, this}; break;
    default: break;
    }
    c.inputCfg.bufferProvider = prov;
    c.outputCfg.bufferProvider = prov;

    uint32_t cmdSize = sizeof c;
    if (extra & 0x80) cmdSize = in.U8() % sizeof c;  // a short record
    Reply reply(in.U8());
    fx_.Command(EFFECT_CMD_SET_CONFIG, cmdSize, &c, reply.sizePtr(), reply.data());
    reply.Check("SET_CONFIG");
    if (cmdSize < sizeof c) return;  // refused before anything was stored
    // A buffer or provider counts as replaced only when its mask bit was sent; otherwise the one
    // from an earlier configuration stays in force. This happens whatever the effect answered.
    if (c.inputCfg.mask & EFFECT_CONFIG_BUFFER) cfgInBuf_ = c.inputCfg.buffer;
    if (c.outputCfg.mask & EFFECT_CONFIG_BUFFER) cfgOutBuf_ = c.outputCfg.buffer;
    if (c.inputCfg.mask & EFFECT_CONFIG_PROVIDER) inProv_ = prov;
    if (c.outputCfg.mask & EFFECT_CONFIG_PROVIDER) outProv_ = prov;
}

// Sends a command without payload, which must return 0 in whatever state the instance is and for
// every reply shape, the null one included.
void Session::DecodeCommand(Reader &in, uint32_t code) {
    Reply reply(in.U8());
    int32_t rc = fx_.Command(code, 0, nullptr, reply.sizePtr(), reply.data());
    if (rc != 0) Fail("command %u returned %d", code, rc);
    reply.Check("framework command");
}

// Selector 0xFF takes a full 32-bit code, while the other values are the code itself. The payload
// is 0 to 64 bytes, with a null pointer when empty. The return code is left open, as an arbitrary
// code may be refused; only the reply bounds are checked.
void Session::DecodeOther(Reader &in) {
    uint8_t sel = in.U8();
    uint32_t code = sel == 0xFF ? in.U32() : sel;
    uint8_t data[64];
    uint32_t cmdSize = in.U8() % (sizeof data + 1);
    in.Bytes(data, cmdSize);
    Reply reply(in.U8());
    fx_.Command(code, cmdSize, cmdSize ? data : nullptr, reply.sizePtr(), reply.data());
    reply.Check("other command");
}

// Follows the kernel transfer through records the effect accepted, so that later chunks can name
// the open transfer and CommitMirror can send a matching CRC. No check depends on this model, so a
// deviation from the effect's own state cannot raise a false failure.
void Session::MirrorSetParam(int32_t id, const std::vector<uint8_t> &record, uint32_t vsize) {
    // Word i of the value starts at byte 16 + 4i, behind the three header words and the 4-byte ID.
    // Words past the record read as zero: with a 4-byte value the record ends at 20, so word 1 is
    // 0.
    auto word = [&](size_t i) {
        int32_t w = 0;
        if (16 + 4 * i + 4 <= record.size()) memcpy(&w, record.data() + 16 + 4 * i, 4);
        return w;
    };
    if ((id == 0x10004 || id == 0x10030) && vsize >= 4 && vsize <= 16) {
        // Words the record is too short to carry count as zero. A non-zero third word drops the
        // transfer, a channel count of 1 or 2 starts a new one, and any other count leaves the
        // current one alone.
        int32_t ch = vsize >= 8 ? word(1) : 0, empty = vsize >= 12 ? word(2) : 0;
        if (empty != 0) {
            mirrorId_ = 0;
            mirror_.clear();
        } else if (ch == 1 || ch == 2) {
            mirrorId_ = static_cast<uint32_t>(word(0));
            mirror_.clear();
        }
    } else if ((id == 0x10005 || id == 0x10031) && vsize == params::kFloatBlockSize) {
        int32_t n = word(1);
        // A chunk for another transfer, or with a count outside 1 to kMaxChunkFloats, adds
        // nothing. The upper bound also keeps the copy below within the block.
        if (static_cast<uint32_t>(word(0)) == mirrorId_ && n > 0 && n <= static_cast<int32_t>(params::kMaxChunkFloats)) {
            size_t at = mirror_.size();
            mirror_.resize(at + static_cast<size_t>(n));
            // The samples start at byte 24, after the transfer ID and the count at 16 and 20. The
            // destination is computed after the resize, which may have moved the storage.
            memcpy(mirror_.data() + at, record.data() + 24, static_cast<size_t>(n) * 4);
        }
    } else if ((id == 0x10006 || id == 0x10032) && vsize >= 4 && vsize <= 16) {
        // An accepted commit ends the transfer, so the next one starts from nothing.
        mirrorId_ = 0;
        mirror_.clear();
    }
}

void Session::DecodeSetParam(Reader &in) {
    constexpr size_t kCount = sizeof params::kSetParams / sizeof params::kSetParams[0];
    const uint8_t idSel = in.U8();
    int32_t id;
    // Three quarters of the selector values pick a listed parameter. 0xC0 to 0xDF reach 0x8000 to
    // 0x800F, 0xE0 to 0xEF reach 0x9000 to 0x900F (0xE5 gives 0x9005), and the rest take any
    // 32-bit ID.
    if (idSel < 0xC0) id = params::kSetParams[idSel % kCount].id;
    else if (idSel < 0xE0) id = 0x8000 + (idSel & 0x0F);
    else if (idSel < 0xF0) id = 0x9000 + (idSel & 0x0F);
    else id = static_cast<int32_t>(in.U32());

    static constexpr uint32_t kSizes[] = {4, 8, 12, 16, params::kNameBlockSize, params::kFloatBlockSize, 0, 20, 252, 0};
    const uint8_t vSel = in.U8();
    uint32_t vsize = vSel % 10 == 9 ? in.U16() : kSizes[vSel % 10];
    const uint8_t pSel = in.U8();
    // Only the size field in the header varies; the record still carries a 4-byte ID.
    uint32_t psize = 4;
    if (pSel == 1) psize = 0;
    else if (pSel == 2) psize = 8;
    else if (pSel == 3) psize = in.U32();

    // Zero-filled, so parts that no branch below writes have a fixed content and an input replays
    // identically.
    std::vector<uint8_t> value(vsize, 0);
    if (vsize == params::kNameBlockSize) {
        const fuzz::KernelFiles &k = fuzz::KernelFiles::Get();
        const std::string *named[] = {&k.mono, &k.stereo, &k.shortish, &k.three, &k.garbage, &k.missing};
        // 0 to 5 name a prepared file, 6 and 8 a path made of fuzzer bytes, 7 an empty name. The
        // block holds a length word followed by the characters.
        uint8_t nameSel = in.U8() % 9;
        int32_t len = 0;
        if (nameSel < 6) {
            const std::string &path = *named[nameSel];
            len = static_cast<int32_t>(path.size());
            memcpy(value.data() + 4, path.data(), path.size());
        } else if (nameSel == 6 || nameSel == 8) {
            // Any bytes, but under a directory that does not exist: nothing
            // outside can be opened, whatever the fuzzer writes after it.
            std::string prefix = k.dir + "/no-such-directory/";
            memcpy(value.data() + 4, prefix.data(), prefix.size());
            // The length byte is read before the characters it counts. Its modulus leaves room for
            // the prefix, so prefix and bytes together stay within kMaxNameLength.
            in.Bytes(value.data() + 4 + prefix.size(), in.U8() % (params::kMaxNameLength - prefix.size() + 1));
            // 6 claims the longest legal name; 8 claims any 32-bit length, which may be negative
            // or larger than the block.
            len = nameSel == 6 ? static_cast<int32_t>(params::kMaxNameLength) : static_cast<int32_t>(in.U32());
        }  // 7: the empty name
        memcpy(value.data(), &len, 4);
    } else if (vsize == params::kFloatBlockSize) {
        uint8_t s = in.U8();
        // Without bit 0 the chunk names the mirrored transfer, which lets it be accepted; a random
        // ID would hardly ever match.
        uint32_t transfer = s & 1 ? in.U32() : mirrorId_;
        uint32_t n = s & 2 ? in.U32() : in.U16() % (params::kMaxChunkFloats + 1);
        memcpy(value.data(), &transfer, 4);
        memcpy(value.data() + 4, &n, 4);
        // The count in the record may be anything, but the bytes copied are capped, so an
        // oversized claim reaches the effect without overrunning the value here.
        size_t floats = std::min<size_t>(n, params::kMaxChunkFloats);
        in.Bytes(value.data() + 8, floats * 4);
    } else {
        // At most 64 bytes come from the input, so a value size of 65535 does not use it up; the
        // rest stays zero.
        in.Bytes(value.data(), std::min<size_t>(vsize, 64));
    }
    std::vector<uint8_t> record = fuzz::ParamRecord(id, value.data(), vsize);
    // Overwrites the psize word at byte 4 after the record is built, so the header can contradict
    // the layout that follows it.
    memcpy(record.data() + 4, &psize, 4);

    const uint8_t sizeSel = in.U8();
    uint32_t cmdSize = static_cast<uint32_t>(record.size());
    if (sizeSel == 1) cmdSize = 16;
    else if (sizeSel == 2) cmdSize -= std::min<uint32_t>(cmdSize, in.U16());
    else if (sizeSel == 3) cmdSize = 0;
    Reply reply(in.U8());
    int32_t rc = fx_.Command(EFFECT_CMD_SET_PARAM, cmdSize, cmdSize ? record.data() : nullptr, reply.sizePtr(),
                             reply.data());
    // A refusal belongs in the reply's status word; the command itself must return 0 even for a
    // malformed record.
    if (rc != 0) Fail("SET_PARAM returned %d", rc);
    reply.Check("SET_PARAM");
    if (!reply.null && reply.told >= 4 && reply.Status() != 0 && reply.Status() != -EINVAL)
        Fail("SET_PARAM answered status %d", reply.Status());
    // The value sizes a parameter may have. Any other size, or a psize other than 4, must be
    // answered with -EINVAL whatever the ID.
    const bool form = vsize == 4 || vsize == 8 || vsize == 12 || vsize == 16 || vsize == params::kNameBlockSize ||
                      vsize == params::kFloatBlockSize;
    if (!reply.null && reply.told >= 4 && (psize != 4 || !form) && reply.Status() != -EINVAL)
        Fail("SET_PARAM with psize %u and vsize %u answered %d", psize, vsize, reply.Status());
    // Only whole records with a confirmed status of 0 are mirrored. A reply with no room for the
    // status leaves the outcome unknown, so the mirror stays as it is.
    if (cmdSize == record.size() && psize == 4 && !reply.null && reply.told >= 4 && reply.Status() == 0)
        MirrorSetParam(id, record, vsize);
}

void Session::DecodeGetParam(Reader &in) {
    const uint8_t idSel = in.U8();
    // Selectors below 0x80 give 0x8000 to 0x800B: the ten IDs that must be answered and one
    // neighbour on either side.
    int32_t id = idSel < 0x80 ? 0x8000 + idSel % 12 : static_cast<int32_t>(in.U32());
    const uint8_t pSel = in.U8();
    uint32_t psize = pSel == 1 ? 0 : pSel == 2 ? 8 : 4;
    std::vector<uint8_t> record = fuzz::ParamRecord(id, nullptr, 0);
    memcpy(record.data() + 4, &psize, 4);
    const uint8_t sizeSel = in.U8();
    uint32_t cmdSize = sizeSel == 1 ? 12 : sizeSel == 2 ? 0 : static_cast<uint32_t>(record.size());
    // The strict check below needs a non-null reply of 32 or 20 bytes: the answer takes 16 for
    // header and ID plus 4 for the value.
    Reply reply(in.U8());
    int32_t rc = fx_.Command(EFFECT_CMD_GET_PARAM, cmdSize, cmdSize ? record.data() : nullptr, reply.sizePtr(),
                             reply.data());
    if (rc != 0) Fail("GET_PARAM returned %d", rc);
    reply.Check("GET_PARAM");
    // A status query in a well-formed record with room for the answer is answered.
    if (id >= 0x8001 && id <= 0x800A && psize == 4 && cmdSize >= 16 && !reply.null && reply.told >= 20 &&
        (reply.Status() != 0 || reply.size != 20))
        Fail("GET_PARAM 0x%x answered status %d in %u bytes", id, reply.Status(), reply.size);
}

// Fills n samples after one of a few patterns.
void Generate(Reader &in, int16_t *dst, size_t n) {
    // Pattern, amplitude and seed are read even by patterns that ignore them, so the fixed part
    // takes six bytes. Pattern 4 then takes two more per sample and turns to silence once the
    // input runs out.
    const uint8_t pattern = in.U8();
    const int amp = in.U8();
    uint32_t seed = in.U32();
    // Amplitude 0 gives 128 and 255 gives 32768. The noise product thus reaches at most 32768 *
    // 32768 = 2^30, which fits in 32 bits.
    const int32_t scale = (amp + 1) * 128;  // up to full scale
    for (size_t i = 0; i < n; ++i) {
        int32_t v = 0;
        switch (pattern % 7) {
        case 0: v = 0; break;
        // A full-scale square wave with a half period of 1 to 64 samples; amplitude 0 flips the
        // sign on every sample.
        case 1: v = (i / (1 + amp % 64)) % 2 ? 32767 : -32768; break;
        case 2:
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<int32_t>(static_cast<int16_t>(seed >> 16)) * scale / 32768;
            break;
        // The factor 0.999 holds the peak at about 32735 for the largest scale.
        case 3: v = static_cast<int32_t>(std::lround(scale * 0.999 * std::sin(0.01 * (1 + amp) * static_cast<double>(i)))); break;
        case 4: {
            int16_t s = 0;
            in.Bytes(&s, sizeof s);
            v = s;
            break;
        }
        case 5: v = amp & 1 ? 32767 : -32768; break;
        case 6: v = (i % (2 + amp)) == 0 ? 32767 : 0; break;  // clicks
        }
        dst[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
}

// Runs one process call in four stages: choose the buffers, predict which of them the effect will
// use and what it will return, snapshot all regions, then compare after the call. The prediction
// must follow the effect's rules exactly, because any deviation is reported as a failure.
void Session::DecodeProcess(Reader &in) {
    const uint8_t fSel = in.U8();
    size_t frames;
    switch (fSel % 12) {
    case 0: frames = 0; break;
    case 1: frames = 1; break;
    case 2: frames = 2 + in.U8() % 16; break;
    case 3: frames = 64; break;
    case 4: frames = 128; break;
    case 5: frames = 256; break;
    case 6: frames = 441; break;
    case 7: frames = 480; break;
    case 8: frames = 1024; break;
    case 9: frames = 4096; break;
    case 10: frames = in.U16() % kStoreFrames; break;
    default: frames = 4097; break;
    }
    // 0 works in place, 1 uses two buffers, 2 gives the output extra frames so that the counts
    // differ, 3 passes neither buffer, 4 only the input and 5 only the output.
    const uint8_t bufSel = in.U8() % 6;
    const size_t extra = 1 + in.U8() % 5;
    // An op that would exceed the budget is dropped without being counted, so a smaller one later
    // can still run.
    if (framesUsed_ + frames > kMaxFramesPerInput) return;
    framesUsed_ += frames;

    // The sample counts below depend on the channel count the effect reports, so it is queried
    // before every call: a configuration may have changed it.
    const int32_t ch = fx_.Query(0x8008, 2);
    if (ch != 1 && ch != 2) Fail("channel count %d reported", ch);
    const size_t n = frames * static_cast<size_t>(ch);
    std::vector<int16_t> input(n);
    Generate(in, input.data(), n);

    // Explicit buffers of this call.
    GuardedSamples a(n), b(bufSel == 2 ? (frames + extra) * ch : n);
    std::copy(input.begin(), input.end(), a.data());
    // A running ramp, so a stray write to the output buffer differs from what was there.
    for (size_t i = 0; i < b.size(); ++i) b.data()[i] = static_cast<int16_t>(0x1111 + i);
    audio_buffer_t ab{frames, {a.data()}}, bb{bufSel == 2 ? frames + extra : frames, {b.data()}};
    audio_buffer_t *inArg = &ab, *outArg = &bb;
    if (bufSel == 0) outArg = &ab;
    if (bufSel == 3 || bufSel == 5) inArg = nullptr;
    if (bufSel == 3 || bufSel == 4) outArg = nullptr;

    // Which buffers the effect will use, by the rules it follows.
    providerFrames_ = frames;
    for (GuardedSamples *s : {&cfgIn_, &cfgOut_, &provIn_, &provOut_}) {
        std::vector<int16_t> fill(s->size());
        Generate(in, fill.data(), fill.size());
        memcpy(s->data(), fill.data(), fill.size() * sizeof(int16_t));
    }
    // An explicit argument wins over the configured buffer, and that over the provider, which
    // needs both callbacks. With none of them the buffer is null and the call counts as unusable.
    auto choose = [&](audio_buffer_t *given, const audio_buffer_t &configured, const buffer_provider_t &prov,
                      GuardedSamples &provStore, audio_buffer_t *chosen) {
        if (given != nullptr) *chosen = *given;
        else if (configured.raw != nullptr) *chosen = configured;
        else if (prov.getBuffer != nullptr && prov.releaseBuffer != nullptr) *chosen = {providerFrames_, {provStore.data()}};
        else *chosen = {0, {nullptr}};
    };
    audio_buffer_t useIn, useOut;
    choose(inArg, cfgInBuf_, inProv_, provIn_, &useIn);
    choose(outArg, cfgOutBuf_, outProv_, provOut_, &useOut);
    // A provider hands out its input store first and its output store second.
    const bool inFromProv = inArg == nullptr && cfgInBuf_.raw == nullptr && useIn.raw != nullptr;
    const bool outFromProv = outArg == nullptr && cfgOutBuf_.raw == nullptr && useOut.raw != nullptr;
    if (inFromProv && outFromProv) useOut.raw = provOut_.data();
    if (!inFromProv && outFromProv) useOut.raw = provIn_.data();  // the first buffer it hands out

    // Snapshot of everything the call may read, and of what it must not write.
    std::vector<int16_t *> regions = {a.data(), b.data(), cfgIn_.data(), cfgOut_.data(), provIn_.data(), provOut_.data()};
    // Entry r belongs to regions[r], and before[r] follows the same order; the three must be
    // extended together.
    std::vector<size_t> lengths = {a.size(), b.size(), cfgIn_.size(), cfgOut_.size(), provIn_.size(), provOut_.size()};
    std::vector<std::vector<int16_t>> before;
    for (size_t r = 0; r < regions.size(); ++r) before.emplace_back(regions[r], regions[r] + lengths[r]);
    std::vector<int16_t> inputSeen;
    // Copied before the call, since in-place processing overwrites the input that the pass-through
    // check compares with.
    if (useIn.raw != nullptr) {
        const int16_t *p = static_cast<const int16_t *>(useIn.raw);
        inputSeen.assign(p, p + std::min<size_t>(useIn.frameCount * ch, kStoreFrames * 2));
    }
    const ProcessUnit_FX &unit = fx_.Unit();
    // Mode and readiness are taken before the call, so the checks afterwards judge by the state it
    // started from.
    const int32_t mode = unit.processMode;
    const bool ready = unit.modulesReady;
    const bool usable = useIn.raw != nullptr && useOut.raw != nullptr && useIn.frameCount == useOut.frameCount;
    // Distinct buffers and an accumulating output: the result is added to what the output held.
    const bool accumulating = unit.outputAccessMode == EFFECT_BUFFER_ACCESS_ACCUMULATE && useIn.raw != useOut.raw;
    // The result the rules give: unconfigured or unusable buffers, then inactive, then no frames.
    int32_t expected = 0;
    // The order decides when several conditions hold: an inactive effect given zero frames must
    // answer -ENODATA, while one without a valid configuration answers -EINVAL even when disabled.
    // Forcing counts only if it is both allowed and requested.
    if (!unit.configValid || !usable) expected = -EINVAL;
    else if (!(unit.hostEnabled || (unit.forceEnableAllowed && unit.forceEnable))) expected = -ENODATA;
    else if (useOut.frameCount == 0) expected = -EINVAL;

    taken_ = given_ = 0;
    const int32_t rc = fx_.Process(inArg, outArg);

    // Guards and provider balance are checked before the result, since they must hold on every
    // return path, refusals included.
    for (GuardedSamples *s : {&a, &b, &cfgIn_, &cfgOut_, &provIn_, &provOut_}) s->CheckGuards("process");
    if (taken_ != given_) Fail("%d provider buffers taken, %d given back", taken_, given_);
    if (rc != expected)
        Fail("process (%zu frames, arrangement %d, configured %d, host enabled %d, force %d/%d) returned %d, not %d",
             useOut.frameCount, bufSel, unit.configValid, unit.hostEnabled, unit.forceEnableAllowed, unit.forceEnable, rc,
             expected);

    // Only the output's first frameCount frames may change.
    int16_t *outRaw = rc == -EINVAL ? nullptr : static_cast<int16_t *>(useOut.raw);
    // A refused call may write nothing, whereas -ENODATA still fills the output, because an
    // inactive effect passes the audio through.
    const size_t written = rc == -EINVAL ? 0 : useOut.frameCount * ch;
    for (size_t r = 0; r < regions.size(); ++r) {
        // Only the region that starts at the output is exempt, and only for its written samples:
        // 256 stereo frames free 512 of them. The input must therefore survive unless it is the
        // same buffer.
        const size_t from = regions[r] == outRaw ? written : 0;
        for (size_t i = from; i < lengths[r]; ++i)
            if (regions[r][i] != before[r][i])
                Fail("process (rc %d, %zu frames, %d channels, arrangement %d) changed sample %zu of region %zu, "
                     "outside the %zu output samples",
                     rc, useOut.frameCount, ch, bufSel, i, r, written);
    }
    // Inactive, pass-through mode or not ready: the output is the input, bit for bit.
    if (rc == -ENODATA || (rc == 0 && (mode == 0 || !ready))) {
        // For an accumulating output the earlier content comes from the snapshot, as the buffer
        // itself already holds the sum.
        const std::vector<int16_t> *held = nullptr;
        for (size_t r = 0; r < regions.size() && accumulating; ++r)
            if (regions[r] == outRaw) held = &before[r];
        for (size_t i = 0; i < written && i < inputSeen.size(); ++i) {
            // The sum saturates: 30000 held plus 10000 of input must give 32767.
            const int16_t want = held == nullptr ? inputSeen[i]
                                                 : static_cast<int16_t>(std::clamp<int32_t>(
                                                       int32_t{(*held)[i]} + int32_t{inputSeen[i]}, -32768, 32767));
            if (outRaw[i] != want)
                Fail("process (rc %d, mode %d) changed sample %zu of a buffer it must pass through", rc, mode, i);
        }
    }
}

// Sends a whole kernel with the right CRC, so that commits get through.
void Session::DecodeStream(Reader &in) {
    // One byte carries three choices: bit 0 the channels, bit 7 the prepare ID, and all bits above
    // bit 0 the transfer ID. 0x81 is stereo, prepare ID 0x10030, transfer 64.
    const uint8_t sel = in.U8();
    const uint32_t ch = sel & 1 ? 2 : 1;
    const size_t frames = 1 + in.U16() % 9000;
    const uint8_t shape = in.U8();
    const uint32_t kernelId = in.U32();
    std::vector<float> k(frames * ch, 0.0f);
    for (size_t i = 0; i < k.size(); ++i) {
        // Shape 0 is a unit impulse in frame 0 of each channel, since samples are interleaved.
        // Shapes 2 and 3 carry NaN and infinity, and the default lies so near the float maximum
        // that adding two samples overflows.
        switch (shape % 6) {
        case 0: k[i] = i < ch ? 1.0f : 0.0f; break;
        case 1: k[i] = std::exp(-0.001f * static_cast<float>(i)) * ((i * 2654435761u) >> 31 ? 0.5f : -0.5f); break;
        case 2: k[i] = i == k.size() / 2 ? NAN : 0.1f; break;
        case 3: k[i] = i % 7 == 0 ? INFINITY : -1e30f; break;
        case 4: k[i] = 0.0f; break;
        default: k[i] = 3.0e38f; break;
        }
    }
    fuzz::StreamKernel(fx_, sel >> 1, ch, k.data(), k.size(), kernelId, sel & 0x80 ? 0x10030 : 0x10004);
    // StreamKernel prepares and commits a transfer of its own, so whatever was mirrored before no
    // longer applies.
    mirrorId_ = 0;
    mirror_.clear();
}

// A mode and a set of switches in one op, so that short inputs reach deep chain states.
void Session::DecodePreset(Reader &in) {
    // Bit i of the word read below turns on entry i, so there must be 16 entries, and reordering
    // them changes what stored inputs do. A clear bit leaves its switch as it was.
    static constexpr int32_t kEnables[] = {0x10002, 0x10008, 0x1000A, 0x1000C, 0x10010, 0x10012, 0x10018, 0x1001C,
                                           0x1001D, 0x10022, 0x10026, 0x10029, 0x1003C, 0x9002, 0x9004, 0x9005};
    fx_.SetWords(0x10001, {in.U8() % 3});
    const uint16_t bits = in.U16();
    for (int i = 0; i < 16; ++i)
        if (bits & (1u << i)) fx_.SetWords(kEnables[i], {1});
}

void Session::CommitMirror(Reader &in) {
    // Fuzzer bytes alone would practically never hit a valid CRC-32; computing it over the
    // mirrored floats lets a transfer built from separate chunks get past that check.
    const uint32_t crc = crc32::OfFloats(mirror_.data(), mirror_.size());
    fx_.SetWords(in.U8() & 1 ? 0x10032 : 0x10006,
                 {static_cast<int32_t>(mirrorId_), static_cast<int32_t>(crc), static_cast<int32_t>(in.U32())});
    mirrorId_ = 0;
    mirror_.clear();
}

void Session::Run(Reader &in) {
    // The end of the input is tested between ops only: one that has begun finishes on zeros. The
    // cap bounds the time spent on inputs made of many short ops.
    for (int ops = 0; ops < 200 && !in.Empty(); ++ops) {
        switch (in.U8() % kOpCount) {
        case kConfig: DecodeConfig(in); break;
        case kEnable: DecodeCommand(in, EFFECT_CMD_ENABLE); break;
        case kDisable: DecodeCommand(in, EFFECT_CMD_DISABLE); break;
        case kReset: DecodeCommand(in, EFFECT_CMD_RESET); break;
        case kOtherCommand: DecodeOther(in); break;
        case kSetParam: DecodeSetParam(in); break;
        case kGetParam: DecodeGetParam(in); break;
        case kProcess: DecodeProcess(in); break;
        case kStream: DecodeStream(in); break;
        case kPreset: DecodePreset(in); break;
        case kCommitMirror: CommitMirror(in); break;
        }
    }
}

}  // namespace

// libFuzzer calls this once before the first input. Get is called for its side effect, so the
// kernel files exist before any input is timed.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::SilenceLog();
    fuzz::KernelFiles::Get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    // A new session for each input keeps effect state from carrying over, so a failure can be
    // replayed from its input alone.
    Session session;
    if (!session.ok()) Fail("instance creation failed");
    session.Run(in);
    return 0;
}
