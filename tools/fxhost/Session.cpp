/*
 * Turns presets, --set assignments and kernel options into one ordered list of settings, then
 * brings up the effect library and sends it that list. Prepare must succeed before Start: it fills
 * settings_, the kernel samples and a first guess of state_, all of which Start reads. Start sends
 * the settings to instance_, then the kernel option, then the convolver switch, and afterwards
 * runs short-lived second instances on a test block to correct state_ to the stages that really
 * run. Meanwhile the library's stderr output can be captured and read back to explain a failure,
 * while the program's own messages go through Err().
 */
#include "Session.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "AudioFile.h"
#include "convolution/Crc32.h"

namespace fxhost {

namespace {

// The real stderr, saved before LibraryLog points stderr at its capture; null until a log is
// started.
FILE *gErr = nullptr;

// Kernel transfers use one fixed transfer ID; the kernel ID is the user's.
constexpr uint32_t kTransferId = 0x46584801;
constexpr int64_t kMinKernelFrames = 16;

// Judges length and channel count by what the reader reports after opening, without reading
// samples. *seconds and *rate are written on success alone, so a refused file leaves the caller's
// earlier values in place.
bool CheckKernelFile(const std::string &path, double *seconds, uint32_t *rate, std::string *error) {
    SoundReader reader;
    if (!reader.Open(path, error)) {
        *error = "kernel " + *error;
        return false;
    }
    if (reader.channels() < 1 || reader.channels() > 2) {
        *error = "kernel " + path + ": " + std::to_string(reader.channels()) + " channels; a kernel is mono or stereo";
        return false;
    }
    // Exactly 16 frames pass and 15 are refused. This is the reported count; ReadStreamKernel
    // applies the same minimum again to the frames it really read.
    if (reader.frames() < kMinKernelFrames) {
        *error = "kernel " + path + ": " + std::to_string(reader.frames()) + " frames; a kernel needs at least " +
                 std::to_string(kMinKernelFrames);
        return false;
    }
    *seconds = static_cast<double>(reader.frames()) / reader.rate();
    *rate = reader.rate();
    return true;
}

}  // namespace

// Notes and the progress bar write here rather than to stderr, which may by then be the capture;
// otherwise they would land in the library's log and come back from NewLines.
FILE *Err() { return gErr != nullptr ? gErr : stderr; }

// Without a file the output goes to a temporary one, so that NewLines can still quote it. The file
// is opened "w+" because the same handle is written by the library and read back here; an existing
// file is emptied.
bool LibraryLog::Start(bool show, const std::string &file, std::string *error) {
    // Must come before stderr is reassigned below, or Err() would return the capture itself.
    gErr = stderr;
    // Here the library keeps writing straight to the real stderr and nothing is captured, so
    // failure messages later carry no reason taken from the log.
    if (show && file.empty()) return true;
    capture_ = file.empty() ? tmpfile() : fopen(file.c_str(), "w+");
    if (capture_ == nullptr) {
        *error = "cannot open the log file " + (file.empty() ? std::string("(temporary)") : file) + ": " +
                 strerror(errno);
        return false;
    }
    // glibc lets a program point stderr elsewhere; the library writes through it.
    stderr = capture_;
    return true;
}

// Captures into a stream the caller has already opened. It must be readable and seekable as well
// as writable, since NewLines moves back in it to read.
void LibraryLog::StartInto(FILE *file) {
    gErr = stderr;
    capture_ = file;
    stderr = capture_;
}

// Returns what was written since the previous call and moves readPos_ past it, so a line is handed
// out once: a caller that ignores the result discards those lines for later callers too.
std::vector<std::string> LibraryLog::NewLines() {
    std::vector<std::string> lines;
    if (capture_ == nullptr) return lines;
    // Pushes out buffered text and meets the C rule that a stream open for both must be flushed or
    // repositioned between a write and a read.
    fflush(capture_);
    // Taken as the end of the log, which holds because the read below finishes by seeking back to
    // the end.
    long end = ftell(capture_);
    if (end <= readPos_) return lines;
    std::string text(static_cast<size_t>(end - readPos_), '\0');
    fseek(capture_, readPos_, SEEK_SET);
    size_t got = fread(text.data(), 1, text.size(), capture_);
    text.resize(got);
    // Returns to the end before the library writes again; otherwise its next line could overwrite
    // text already in the log.
    fseek(capture_, 0, SEEK_END);
    readPos_ = end;
    size_t start = 0;
    // Splits at newlines; a trailing newline adds no empty line, and text after the last newline
    // counts as a line. "a\nb" gives "a" (start 0, newline at 1), then "b" from start 2.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        size_t colon = line.find(": ");
        // Drops a level and tag prefix: in "I/Fx: Convolver: ready" the first ": " is at 4, so
        // "Convolver: ready" remains. Callers look for "Convolver: " at the very start of a line
        // and depend on this.
        if (line.size() > 2 && line[1] == '/' && colon != std::string::npos) line = line.substr(colon + 2);
        // Remembered here because the lines themselves may be thrown away, as Start does at its
        // end.
        if (line.rfind("vector level: ", 0) == 0) vectorLevel_ = line;
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Picks the first row of the target whose name belongs to the mode's set: speaker for mode 2,
// headphone for everything else, mode 0 included. A target with no row in that set gets its first
// row of any name, and one with no row at all gives null. Callers use the result without a null
// test, so each target they ask for needs a row in kSetParams.
const params::SetParamInfo *RowFor(params::Target target, int32_t mode) {
    const char *prefix = mode == 2 ? "speaker." : "headphone.";
    const params::SetParamInfo *any = nullptr;
    for (const params::SetParamInfo &p : params::kSetParams) {
        if (p.target != target) continue;
        if (strncmp(p.name, prefix, strlen(prefix)) == 0) return &p;
        if (any == nullptr) any = &p;
    }
    return any;
}

void Session::Note(const std::string &text) {
    if (options_.quiet) return;
    // Notes quote file and preset names; a control character in one must not
    // start a line of its own.
    std::string line = text;
    // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
    // and turn UTF-8 names into question marks.
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    fprintf(Err(), "fxhost: %s\n", line.c_str());
}

// Presets A and B with one --set give "A + B (adjusted)"; a --set alone gives "custom settings";
// no source and no kernel option give the default text. A preset without a name is shown by its
// file.
std::string Session::Title() const {
    std::string title;
    for (const Preset &p : presets_) {
        if (!title.empty()) title += " + ";
        title += p.name.empty() ? p.file : p.name;
    }
    bool extra = false;
    for (const EffectOptions::Source &s : options_.sources) extra = extra || !s.isPreset;
    if (extra || !options_.kernelFile.empty() || !options_.streamKernel.empty())
        title += title.empty() ? "custom settings" : " (adjusted)";
    return title.empty() ? "default settings (mode 0)" : title;
}

// Collects and checks all input without touching the library, so bad input fails before anything
// is opened. Sources keep their given order, which becomes the sending order. It appends to
// settings_ and presets_ without clearing them, so it is meant to run once per session.
bool Session::Prepare(const EffectOptions &options, std::string *error) {
    options_ = options;
    for (const EffectOptions::Source &source : options.sources) {
        if (source.isPreset) {
            Preset preset;
            if (!LoadPreset(source.text, &preset, error)) return false;
            // The settings are copied out before the preset is moved away; presets_ keeps its own
            // copy, whose size Start reports.
            settings_.insert(settings_.end(), preset.settings.begin(), preset.settings.end());
            presets_.push_back(std::move(preset));
        } else {
            Setting s;
            if (!ParseAssignment(source.text, &s, error)) return false;
            // The "--set" at the front is also a marker: later messages test for it to tell a
            // command-line setting from one with a preset's file and line.
            s.where = "--set " + s.name;
            settings_.push_back(std::move(s));
        }
    }
    for (const Setting &s : settings_) {
        std::string why;
        // Allowing out-of-range values skips this check alone; kernel files are still examined
        // below.
        if (!options.allowOutOfRange && !CheckRange(s, &why)) {
            *error = (s.where.rfind("--set", 0) == 0 ? "--set " : s.where + ": ") + why;
            return false;
        }
        // A kernel named in a preset or by --set is checked as --kernel's is.
        if (s.info->form0 == params::Form::Name) {
            double seconds = 0;
            uint32_t rate = 0;
            if (!CheckKernelFile(s.path, &seconds, &rate, &why)) {
                *error = (s.where.rfind("--set", 0) == 0 ? "--set " + s.name : s.where) + ": " + why;
                return false;
            }
            // A later kernel overwrites an earlier one, and --kernel or --stream-kernel below
            // overwrites both, matching the order in which Start sends them.
            kernelSeconds_ = seconds;
            kernelRate_ = rate;
        }
    }
    if (!options.kernelFile.empty() && !options.streamKernel.empty()) {
        *error = "--kernel and --stream-kernel both name a kernel; give one";
        return false;
    }
    if (!options.kernelFile.empty() && !CheckKernelFile(options.kernelFile, &kernelSeconds_, &kernelRate_, error))
        return false;
    if (!options.streamKernel.empty() && !CheckKernelFile(options.streamKernel, &kernelSeconds_, &kernelRate_, error))
        return false;
    // The upper half of the 32-bit range is allowed although parameter words are signed;
    // StreamKernel converts the number.
    if (options.kernelId <= 0 || options.kernelId > UINT32_MAX) {
        *error = "--kernel-id must be a positive 32-bit number (0 means no kernel)";
        return false;
    }
    // Reading the samples now lets a bad file fail early and gives the probe and the real instance
    // identical data.
    if (!options.streamKernel.empty() && !ReadStreamKernel(error)) return false;
    // The block size check needs these before any audio; Start then learns
    // from the library which float stages really run.
    for (const Setting &s : settings_) state_.Apply(s);
    // Start switches the convolver on after the settings when a kernel option is given, so this
    // holds even if a setting turned it off.
    if (!options.kernelFile.empty() || !options.streamKernel.empty()) state_.convolver = true;
    return true;
}

// Sends a path as a fixed-size block and anything else as words. In the block a 4-byte length in
// the machine's byte order comes first, then the path, then zeros: "/a/k.wav" stores 8 in bytes 0
// to 3 and the text in bytes 4 to 11. The path must already fit, since nothing is checked at the
// copy.
bool Session::Send(EffectInstance &to, const Setting &s, std::string *error) {
    int32_t status;
    if (s.info->form0 == params::Form::Name) {
        uint8_t block[params::kNameBlockSize] = {};
        const int32_t length = static_cast<int32_t>(s.path.size());
        memcpy(block, &length, 4);
        memcpy(block + 4, s.path.data(), s.path.size());
        status = to.SetParamBytes(s.info->id, block, sizeof block);
    } else {
        status = to.SetParam(s.info->id, s.words);
    }
    if (status != 0) {
        char id[16];
        snprintf(id, sizeof id, "0x%X", static_cast<unsigned>(s.info->id));
        *error = "the effect refused " + s.name + " (" + id + "): status " + std::to_string(status);
        return false;
    }
    return true;
}

namespace {

// Steps that choose a kernel. Switching the convolver on chooses none, so ProbeHoldsBack tests for
// ConvolverEnable separately.
bool IsKernelStep(params::Target t) {
    return t == params::Target::ConvolverKernelFile || t == params::Target::ConvolverPrepare ||
           t == params::Target::ConvolverCommit;
}

// The module a row drives, for rows of both sets: "eq" of headphone.eq.band.
std::string Family(const params::SetParamInfo &p) {
    const std::string name = p.name;
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return "";
    const std::string set = name.substr(0, dot);
    if (set != "headphone" && set != "speaker") return "";
    // For "headphone.eq.band" the dots are at 9 and 12, so two characters from 10 give "eq".
    // Without a second dot the length becomes huge and substr stops at the end of the name.
    return name.substr(dot + 1, name.find('.', dot + 1) - dot - 1);
}

}  // namespace

// Reports settings that cannot be heard and changes nothing. It walks settings_ in sending order,
// so for the enable flags the last value counts.
void Session::NoteIneffective(uint32_t rate) {
    using params::Target;
    int moduleSettings = 0;
    bool eqOn = false, correctionOn = false;
    for (const Setting &s : settings_) {
        const Target t = s.info->target;
        if (t == Target::Mode) {
            // Compared as unsigned so that negative modes are caught too: -1 becomes 4294967295,
            // which is above 2.
            if (!s.words.empty() && static_cast<uint32_t>(s.words[0]) > 2)
                Note("note: " + (s.where.rfind("--set", 0) == 0 ? std::string("--set") : s.where) + ": mode " +
                     std::to_string(s.words[0]) +
                     " is ignored by the effect (it takes 0, 1 or 2)");
            continue;
        }
        // Driver settings do not count, so on their own they do not bring up the mode 0 note. A
        // parameter set twice counts twice.
        if (strncmp(s.info->name, "driver.", 7) != 0) ++moduleSettings;
        if (t == Target::EqEnable && !s.words.empty()) eqOn = s.words[0] != 0;
        if (t == Target::CorrectionEnable && !s.words.empty()) correctionOn = s.words[0] != 0;
    }
    const bool kernel = !options_.kernelFile.empty() || !options_.streamKernel.empty();
    if (state_.mode == 0 && (moduleSettings > 0 || kernel))
        Note("note: mode 0 passes audio through untouched, so " +
             (moduleSettings > 0 ? std::to_string(moduleSettings) + " setting(s)" : std::string("the kernel")) +
             " do nothing; set mode=1 (headphone) or mode=2 (speaker)");
    // 44100 Hz itself draws no note.
    if (rate < 44100 && (state_.mode == 1 || state_.mode == 2)) {
        if (eqOn)
            Note("note: the equalizer does not run below 44100 Hz (the audio is " + std::to_string(rate) +
                 " Hz); its settings do nothing");
        if (correctionOn && state_.mode == 2)
            Note("note: speaker correction does not run below 44100 Hz (the audio is " + std::to_string(rate) +
                 " Hz)");
    }
    // Both sets drive the same modules: note each module reached through both.
    struct Seen {
        const Setting *headphone = nullptr, *speaker = nullptr, *last = nullptr;
    };
    // A vector rather than a map, so the notes appear in the order the modules were first set. The
    // Seen pointers refer into settings_, which must not change while they are in use.
    std::vector<std::pair<std::string, Seen>> families;
    for (const Setting &s : settings_) {
        const std::string family = Family(*s.info);
        // A non-empty family means the name starts with "headphone" or "speaker", so the first
        // letter is enough to tell the sets apart below.
        if (family.empty() || s.info->target == Target::CorrectionEnable) continue;
        auto it = std::find_if(families.begin(), families.end(), [&](const auto &f) { return f.first == family; });
        if (it == families.end()) it = families.insert(families.end(), {family, Seen{}});
        (s.info->name[0] == 'h' ? it->second.headphone : it->second.speaker) = &s;
        it->second.last = &s;
    }
    for (const auto &[family, seen] : families) {
        if (seen.headphone == nullptr || seen.speaker == nullptr) continue;
        Note("note: headphone." + family + ".* and speaker." + family +
             ".* drive the same module; for each value the last one sent is in force (the last is " +
             (seen.last->where.rfind("--set", 0) == 0 ? seen.last->where : seen.last->name + " at " + seen.last->where) +
             ")");
    }
}

// The order of calls matters: the kernel option follows the settings so that it replaces a kernel
// named there, and the convolver is switched on after its kernel was sent. Any failure ends the
// start at once with *error set.
bool Session::Start(uint32_t rate, int channels, std::string *error) {
    if (rate > kMaxTestedRate) {
        *error = "sampling rate " + std::to_string(rate) + " Hz is above " + std::to_string(kMaxTestedRate) +
                 " Hz, the highest rate the effect is tested at";
        return false;
    }
    const std::string path = options_.library.empty() ? DefaultLibraryPath() : options_.library;
    if (!library_.Open(path, error)) return false;
    if (!instance_.Create(error)) return false;
    if (!instance_.Configure(rate, channels, error)) return false;
    if (!instance_.Enable(error)) return false;
    for (const Preset &p : presets_)
        Note("preset " + (p.name.empty() ? p.file : p.name + " (" + p.file + ")") + ": " +
             std::to_string(p.settings.size()) + " settings");
    for (const Setting &s : settings_)
        if (!Send(s, error)) return false;
    if (!options_.kernelFile.empty() && !LoadKernelFile(instance_, error)) return false;
    if (!options_.streamKernel.empty() && !StreamKernel(instance_, error)) return false;
    if ((!options_.kernelFile.empty() || !options_.streamKernel.empty()) && !EnableConvolver(instance_, error))
        return false;
    // Has to run before the log is emptied below, because it searches the log for the reason a
    // kernel failed. It also narrows state_.convolver to one with a kernel, which the sample rate
    // note relies on.
    if (!CheckKernelLoaded(rate, channels, error)) return false;
    if (kernelRate_ != 0 && kernelRate_ != rate && state_.convolver)
        Note("note: the kernel's " + std::to_string(kernelRate_) + " Hz differ from the audio's " +
             std::to_string(rate) + " Hz; the convolver uses it without resampling");
    NoteIneffective(rate);
    // Discards the start-up lines so that the next call returns just what the library writes from
    // here on.
    log_.NewLines();
    return true;
}

// Finds out by experiment whether the convolver (convolver true) or headphone surround (false)
// really runs: a fresh instance gets the mode and that stage's settings, then one block of audio.
// The session's own instance never sees the test signal. *holds is set on success alone.
bool Session::ProbeHoldsBack(uint32_t rate, int channels, bool convolver, bool *holds, std::string *error) {
    using params::Target;
    EffectInstance probe(library_);
    std::string why;
    if (!probe.Create(&why) || !probe.Configure(rate, channels, &why) || !probe.Enable(&why)) {
        *error = "cannot start a second instance to check the float stages: " + why;
        return false;
    }
    for (const Setting &s : settings_) {
        const Target t = s.info->target;
        const bool wanted = t == Target::Mode || (convolver ? IsKernelStep(t) || t == Target::ConvolverEnable
                                                           : t == Target::VheEnable || t == Target::VheLevel);
        if (wanted && !Send(probe, s, error)) return false;
    }
    if (convolver) {
        // Repeats Start's order of settings, kernel option, switch. A change there must be made
        // here too, or the probe would answer for a different kernel.
        if (!options_.kernelFile.empty() && !LoadKernelFile(probe, error)) return false;
        if (!options_.streamKernel.empty() && !StreamKernel(probe, error)) return false;
        // Switched on whatever the settings say: this asks whether a kernel is in place.
        if (!EnableConvolver(probe, error)) return false;
    }
    // With nothing else on, a stage that does not run leaves the input as it
    // is behind the limiter's 255 frames; one that runs holds back whole
    // 4096-frame blocks, so the first block comes out silent.
    constexpr int64_t kFrames = 1024;
    // A constant non-zero input, so that zeros in the output can be put down to delay.
    std::vector<int16_t> block(static_cast<size_t>(kFrames) * channels, 1000);
    if (probe.Process(block.data(), kFrames) != 0) {
        *error = "the second instance failed to process a block";
        return false;
    }
    bool silent = true;
    // Skips the frames the limiter delays, which are silent either way. With 255 frames in stereo
    // the check starts at sample 510 and covers the remaining 1538 of 2048.
    for (size_t i = static_cast<size_t>(kLimiterDelay) * channels; i < block.size(); ++i) silent = silent && block[i] == 0;
    *holds = silent;
    return true;
}

// Replaces what Prepare assumed about the convolver and surround with what the probes show. A
// kernel given by name that did not load is an error in modes 1 and 2; a convolver merely switched
// on without one gets a note.
bool Session::CheckKernelLoaded(uint32_t rate, int channels, std::string *error) {
    using params::Target;
    // The last step that chose a kernel: --stream-kernel, --kernel, or a setting.
    const Setting *lastStep = nullptr;
    for (const Setting &s : settings_)
        if (IsKernelStep(s.info->target)) lastStep = &s;
    const bool kernelOption = !options_.kernelFile.empty() || !options_.streamKernel.empty();
    // In mode 0 audio passes untouched, so a probe that finds no delay says nothing about the
    // kernel; neither the error nor the note is given then.
    const bool modeRuns = state_.mode == 1 || state_.mode == 2;
    if (state_.convolver || lastStep != nullptr || kernelOption) {
        bool loaded = false;
        if (!ProbeHoldsBack(rate, channels, true, &loaded, error)) return false;
        // --kernel is sent after the settings and so decides; --stream-kernel likewise displaces a
        // kernel named in a setting. Otherwise the last kernel step must be a file name. This also
        // guarantees that lastStep is not null where the error below uses it.
        const bool byName = !options_.kernelFile.empty() ||
                            (options_.streamKernel.empty() && lastStep != nullptr &&
                             lastStep->info->target == Target::ConvolverKernelFile);
        if (!loaded && byName && modeRuns) {
            std::string why;
            // Keeps the last matching line; "ernel" matches both "Kernel" and "kernel".
            for (const std::string &line : log_.NewLines())
                if (line.rfind("Convolver: ", 0) == 0 && line.find("ernel") != std::string::npos) why = line;
            const std::string name = !options_.kernelFile.empty() ? options_.kernelFile : lastStep->path;
            *error = (options_.kernelFile.empty() ? lastStep->where + ": " : std::string()) + "kernel " + name +
                     " was not loaded: the convolver has no kernel in use" + (why.empty() ? "" : " (" + why + ")");
            return false;
        }
        if (!loaded && state_.convolver && modeRuns)
            Note("note: the convolver is on but has no kernel; it passes audio through");
        state_.convolver = state_.convolver && loaded;
    }
    // Probed separately from the convolver, because either stage would hold back the first block
    // and hide whether the other runs.
    if (state_.surround && state_.mode == 1) {
        bool runs = false;
        if (!ProbeHoldsBack(rate, channels, false, &runs, error)) return false;
        if (!runs)
            Note(channels == 1 ? "note: headphone surround works on stereo only; the mono input passes it untouched"
                               : "note: headphone surround is on but does not run");
        state_.surround = runs;
    }
    return true;
}

bool Session::EnableConvolver(EffectInstance &to, std::string *error) {
    Setting s;
    s.info = RowFor(params::Target::ConvolverEnable, state_.mode);
    s.name = s.info->name;
    s.words = {1};
    return Send(to, s, error);
}

bool Session::LoadKernelFile(EffectInstance &to, std::string *error) {
    // The library opens the path itself; give it one that works from anywhere.
    std::string path = options_.kernelFile;
    char resolved[PATH_MAX];
    // An absolute path is preferred, but if resolving fails or the result is too long the path is
    // sent as given, which may be shorter and still fit.
    if (realpath(path.c_str(), resolved) != nullptr && strlen(resolved) <= params::kMaxNameLength) path = resolved;
    if (path.size() > params::kMaxNameLength) {
        *error = "kernel path longer than " + std::to_string(params::kMaxNameLength) + " bytes: " + path;
        return false;
    }
    Setting s;
    s.info = RowFor(params::Target::ConvolverKernelFile, state_.mode);
    s.name = s.info->name;
    s.path = path;
    if (!Send(to, s, error)) return false;
    // Whether it loaded is told by the library's state (CheckKernelLoaded).
    if (&to == &instance_) Note("kernel " + options_.kernelFile + " sent by name");
    return true;
}

// Reads the kernel as interleaved floats and keeps it with its channel count and CRC for
// StreamKernel. The members are set after the last check, so a failure leaves them unchanged.
bool Session::ReadStreamKernel(std::string *error) {
    SoundReader reader;
    if (!reader.Open(options_.streamKernel, error)) return false;
    const int channels = reader.channels();
    // Read to the end rather than trust the header's count: a file of unknown
    // length reports an absurd one, and a header may lie either way.
    constexpr int64_t kChunk = 65536;
    std::vector<float> samples;
    int64_t frames = 0;
    while (true) {
        // A kernel of exactly the maximum length is accepted: one more frame is asked for, and
        // getting none means the end. Two floats are enough, as CheckKernelFile has already
        // limited the channels to two.
        if (frames >= kMaxStreamKernelFrames) {
            float probe[2];
            if (reader.ReadFloat(probe, 1) == 0) break;
            *error = "kernel " + options_.streamKernel + ": too long (more than " +
                     std::to_string(kMaxStreamKernelFrames) + " frames, the most --stream-kernel takes)";
            return false;
        }
        const int64_t want = std::min(kChunk, kMaxStreamKernelFrames - frames);
        samples.resize(static_cast<size_t>(frames + want) * channels);
        const int64_t got = reader.ReadFloat(samples.data() + static_cast<size_t>(frames) * channels, want);
        if (got < 0) {
            *error = "kernel " + options_.streamKernel + ": read error";
            return false;
        }
        frames += got;
        // A short read does not end the loop; a read of zero frames does.
        if (got == 0) break;
    }
    // Cuts off the space the last round added but did not fill, which would otherwise enter the
    // CRC and be streamed as extra silence.
    samples.resize(static_cast<size_t>(frames) * channels);
    if (frames < kMinKernelFrames) {
        *error = "kernel " + options_.streamKernel + ": " + std::to_string(frames) +
                 " frames; a kernel needs at least " + std::to_string(kMinKernelFrames);
        return false;
    }
    // Replaces the duration worked out from the reported length with one from the frames really
    // read.
    kernelSeconds_ = static_cast<double>(frames) / reader.rate();
    streamChannels_ = channels;
    // Must be computed before the samples are moved away on the next line.
    streamCrc_ = crc32::OfFloats(samples.data(), samples.size());
    streamSamples_ = std::move(samples);
    return true;
}

// Transfers the samples in fixed steps: prepare, chunks in order, commit with the CRC, then a
// query of the kernel in use. It works on either instance, and the first refused step ends it.
bool Session::StreamKernel(EffectInstance &to, std::string *error) {
    const std::vector<float> &samples = streamSamples_;
    const int channels = streamChannels_;
    const params::SetParamInfo *prepare = RowFor(params::Target::ConvolverPrepare, state_.mode);
    const params::SetParamInfo *chunk = RowFor(params::Target::ConvolverChunk, state_.mode);
    const params::SetParamInfo *commit = RowFor(params::Target::ConvolverCommit, state_.mode);
    const uint32_t crc = streamCrc_;
    // IDs above 2147483647 become negative words, 4294967295 for example -1. The reply is compared
    // in the same signed form, so they still match.
    const int32_t kernelId = static_cast<int32_t>(static_cast<uint32_t>(options_.kernelId));
    auto refused = [&](const char *step, int32_t status) {
        *error = std::string("the effect refused the kernel ") + step + ": status " + std::to_string(status);
        return false;
    };
    int32_t status = to.SetParam(prepare->id, {static_cast<int32_t>(kTransferId), channels, 0});
    if (status != 0) return refused("prepare", status);
    size_t chunks = 0;
    // Counts floats, not frames. The last chunk may be shorter; its count field says how many
    // floats are valid, while the block is sent at full size with zeros after them.
    for (size_t at = 0; at < samples.size(); at += params::kMaxChunkFloats, ++chunks) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(params::kMaxChunkFloats, samples.size() - at));
        uint8_t value[params::kFloatBlockSize] = {};
        memcpy(value, &kTransferId, 4);
        memcpy(value + 4, &count, 4);
        memcpy(value + 8, samples.data() + at, count * sizeof(float));
        status = to.SetParamBytes(chunk->id, value, sizeof value);
        if (status != 0) return refused("chunk", status);
    }
    status = to.SetParam(commit->id, {static_cast<int32_t>(kTransferId), static_cast<int32_t>(crc), kernelId});
    if (status != 0) return refused("commit", status);

    int32_t inUse = 0;
    status = to.GetParam(0x800A, &inUse);
    if (status != 0) return refused("status query", status);
    // For a probe the accepted steps are enough, since ProbeHoldsBack judges by the output. The
    // check and the note below are for the session's own instance.
    if (&to != &instance_) return true;
    char crcText[16];
    snprintf(crcText, sizeof crcText, "%08x", crc);
    // An accepted commit is not taken as proof: the effect must report the requested ID, or the
    // start fails with the last "Convolver: " line as the reason.
    if (inUse != kernelId) {
        std::string why;
        for (const std::string &line : log_.NewLines())
            if (line.rfind("Convolver: ", 0) == 0) why = line;
        *error = "streamed kernel " + options_.streamKernel + " is not in use (kernel_id reports " +
                 std::to_string(inUse) + ", expected " + std::to_string(kernelId) + ")" +
                 (why.empty() ? "" : ": " + why);
        return false;
    }
    Note("streamed kernel " + options_.streamKernel + ": " + std::to_string(samples.size() / channels) + " frames, " +
         std::to_string(channels) + " channel(s), " + std::to_string(chunks) + " chunks, CRC-32 " + crcText +
         "; in use as kernel ID " + std::to_string(inUse));
    return true;
}

}  // namespace fxhost
