// fxhost: runs the effect library on sound files the way the Android framework
// and the controlling application drive it, through the shared object only.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioFile.h"
#include "Params.h"
#include "Plot.h"
#include "Render.h"
#include "ImportEq.h"
#include "OutputFile.h"
#include "Session.h"

using namespace fxhost;

namespace fxhost {
// Turns a command line into one run of a command and an exit status. main picks a handler by name,
// and the handler parses its own arguments into Args, with presets and --set values kept apart as
// an ordered list. The handlers that load the library follow one order: start the log, Prepare the
// session, check the outputs against the inputs, Start the session, work, then print or commit the
// results. Argument mistakes travel as UsageError and end in status 2; other failures come back as
// an error string, go through Fail and end in status 1.
extern const char kLibraryRelDir[] = FXHOST_LIBRARY_RELDIR;
}

#ifndef FXHOST_VERSION
// A version defined by the build wins; without one, --version prints "fxhost unknown".
#define FXHOST_VERSION "unknown"
#endif

namespace {

// Argument mistakes; caught in main and reported with the usage hint.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command list here is kept by hand. A new command also needs an entry in the map in main and
// a branch in CmdHelp.
const char kMainHelp[] =
    "usage: fxhost COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Runs the effect library on sound files as the Android framework does: loads the\n"
    "shared object, finds its AELI record, creates the effect, configures it from the\n"
    "input, enables it, sends the settings and processes the file block by block.\n"
    "\n"
    "commands:\n"
    "  process IN OUT    process a sound file into a 16-bit sound file\n"
    "  params [NAME...]  list the parameter names, IDs, value forms and units\n"
    "  status            print the answers of every status query\n"
    "  response          plot the magnitude response of settings through the library\n"
    "  spectrum FILE...  plot the spectrum of sound files\n"
    "  import-eq FILE    fit the equalizer to headphone settings and write a preset\n"
    "  help [COMMAND]    this text, or the help of a command\n"
    "\n"
    "Run 'fxhost COMMAND --help' (or -h) for the options of a command;\n"
    "'fxhost --version' prints the version. Exit status: 0 on success, 1 for an\n"
    "error (one line starting 'fxhost: error:'), 2 for a usage mistake.\n";

// Printed after the command's own text by the commands that build on kEffectOptions (process,
// status, response), so an option added to that set needs its line here.
const char kEffectOptionsHelp[] =
    "effect options:\n"
    "  --preset FILE        send the settings of a JSON preset (repeatable)\n"
    "  --set NAME=VALUE     send one parameter (repeatable; presets and --set are sent\n"
    "                       in the order given, so later ones win)\n"
    "  --kernel FILE        name a kernel file for the convolver (sent as a path)\n"
    "  --stream-kernel FILE read a kernel file and stream it in chunks with its CRC-32,\n"
    "                       then check that the effect reports it in use\n"
    "  --kernel-id N        kernel ID committed with --stream-kernel (default 1)\n"
    "                       (either kernel option also switches the convolver on)\n"
    "  --library PATH       the effect library (default: $DQX_LIBRARY, else the one in\n"
    "                       the build tree beside this program)\n"
    "  --verbose            show the library's own log lines on stderr\n"
    "  --log FILE           write the library's log lines to FILE\n"
    "  --quiet              no progress bar and no notes\n"
    "  --allow-out-of-range send values outside the ranges 'fxhost params' prints\n"
    "\n"
    "values: a number is in the module's unit however it is written: 6 and 6.0 both\n"
    "mean 6 dB for headphone.eq.band.3, and the protocol gets 600 where it carries\n"
    "hundredths. raw:N sends the protocol's word N itself (headphone.eq.band.3=raw:-350\n"
    "is -3.5 dB), unchecked. Values outside the range 'fxhost params' prints are\n"
    "refused unless --allow-out-of-range is given. Flags take 0/1, true/false, on/off.\n"
    "Two-value parameters take VALUE,VALUE. 'fxhost params' lists every name.\n"
    "Settings that do nothing get a note on standard error: any setting while the\n"
    "mode stays 0, a mode other than 0, 1 or 2, the equalizer or speaker correction\n"
    "below 44100 Hz (they do not run there), a module reached through both the\n"
    "headphone.* and speaker.* rows (one module: the last value sent wins), the\n"
    "convolver on without a kernel. A kernel that the library does not load is an\n"
    "error, whether named by --kernel, a preset or --set. An enabled equalizer with\n"
    "every band at 0 dB costs about 2 dB (it has no dry path).\n";

// The defaults told here (block 1024, tail 30 s) are repeated as fallbacks in CmdProcess; change
// both together.
const char kProcessHelp[] =
    "usage: fxhost process IN OUT [OPTIONS]\n"
    "\n"
    "Processes IN (any file libsndfile reads, mono or stereo, 22050 Hz or more,\n"
    "converted to 16 bit) into OUT, a 16-bit file at the same rate in the format\n"
    "its name ends in (.wav, .flac, .aiff/.aif, .ogg/.oga as Ogg Vorbis; WAV for any\n"
    "other name). The effect delays its output (the limiter by 255 frames, each\n"
    "float stage by 4096 - block); silence is fed after the input until the delayed\n"
    "tail is out, and the leading delay is cut, so OUT lines up with IN and has its\n"
    "length plus the tail the effect adds (reverb, convolution).\n"
    "Rates above 192000 Hz, the highest the effect is tested at, are refused.\n"
    "\n"
    "Outputs (of every command): never a file the command reads; a file appears only\n"
    "when the run succeeds (a link's target is replaced, the link kept); a character\n"
    "device or FIFO is written straight; - is standard output.\n"
    "\n"
    "options:\n"
    "  --block N         host block in frames (default 1024; must divide 4096 while the\n"
    "                    convolver or headphone surround runs)\n"
    "  --raw             write every block exactly as the effect returned it: the\n"
    "                    leading delay, the padded last block and the tail blocks\n"
    "  --tail-max SECS   longest tail kept after the input (default 30; 0: none). The\n"
    "                    tail ends after half a second within +-4 LSB (-78 dBFS) of\n"
    "                    zero or of the output's resting level (below 20 Hz), or once\n"
    "                    its level stays below -60 dBFS without falling for a second\n"
    "                    (a floor the fixed-point filters settle on, not a decay);\n"
    "                    a tail still sounding at SECS is cut there, with a note\n"
    "  --status          print the status queries after processing\n"
    "\n";

// Shown without the effect options: params takes only --allow-out-of-range from that set, because
// it never creates a session.
const char kParamsHelp[] =
    "usage: fxhost params [--allow-out-of-range] [NAME | NAME=VALUE]...\n"
    "\n"
    "Without arguments, lists every parameter the effect takes: its name, its ID (hex\n"
    "and decimal), its value form, its range and unit, and its default (the library's\n"
    "own starting value), then the status queries.\n"
    "With NAME, prints that parameter's line. With NAME=VALUE, prints the words that\n"
    "would be sent (nothing is loaded or sent); VALUE is in the unit, raw:N is the\n"
    "word N itself. A value outside the range is refused unless raw:N or\n"
    "--allow-out-of-range.\n";

// The 44100 Hz and two-channel defaults are the fallbacks passed to IntOption in CmdStatus.
const char kStatusHelp[] =
    "usage: fxhost status [OPTIONS]\n"
    "\n"
    "Creates the effect, configures it, enables it, sends the settings and kernel,\n"
    "processes one block of silence, then prints the answer of every status query.\n"
    "\n"
    "options:\n"
    "  --rate HZ         sampling rate of the configuration (default 44100, at most\n"
    "                    192000)\n"
    "  --channels N      1 or 2 (default 2)\n"
    "\n";

// The default settle time given here does not appear in CmdResponse, which passes 0 when --settle
// is absent and leaves the choice to the measurement.
const char kResponseHelp[] =
    "usage: fxhost response --output PNG [OPTIONS]\n"
    "\n"
    "Measures the magnitude response of the settings through the library with\n"
    "stepped sine tones (both inputs driven alike, left and right outputs measured)\n"
    "and plots it from 20 Hz to 20 kHz on a log-frequency axis. Adaptive modules\n"
    "(playback gain, dynamic bass) answer differently at other levels.\n"
    "\n"
    "options:\n"
    "  --output PNG      the plot (required)\n"
    "  --data FILE       also write the measured values as tab-separated text\n"
    "  --title TEXT      plot title (default: the preset names)\n"
    "  --rate HZ         sampling rate (default 44100)\n"
    "  --level DBFS      tone level (default -20)\n"
    "  --points N        tones per octave (default 12)\n"
    "  --settle SECS     time each tone settles before it is measured (default 0.25,\n"
    "                    longer for a long kernel)\n"
    "  --block N         host block in frames (default 1024)\n"
    "\n";

// The fixed range of -120 to +6 dB is set in CmdSpectrum through yLow and yHigh; the text and
// those values have to agree.
const char kSpectrumHelp[] =
    "usage: fxhost spectrum FILE... --output PNG [OPTIONS]\n"
    "\n"
    "Plots the averaged power spectrum of each file in 1/12-octave bands (centred on\n"
    "1 kHz, edge to edge; channels averaged) from 20 Hz to 20 kHz, all files in one\n"
    "plot, in dB re a full-scale sine (one at a band's centre reads 0 dB), on a fixed\n"
    "range of -120 to +6 dB so that plots made apart compare.\n"
    "\n"
    "options:\n"
    "  --output PNG      the plot (required)\n"
    "  --label TEXT      name of the next file's curve (repeatable, in file order;\n"
    "                    default: the file name)\n"
    "  --title TEXT      plot title\n"
    "  --data FILE       also write the values as tab-separated text\n"
    "  --quiet           no notes\n";

// The parsed command line. Each option maps to every value it was given, in order, so a repeatable
// option such as --label can read the whole list while single-value options go through Get.
struct Args {
    std::map<std::string, std::vector<std::string>> options;
    std::vector<std::string> positional;
    // Flags are stored with an empty value, so presence has to be tested here; Get gives an empty
    // string both for a flag that was set and for an option left out.
    bool Has(const std::string &o) const { return options.count(o) > 0; }
    // The last occurrence wins: "--block 512 --block 1024" gives 1024. The fallback applies only
    // when the option is absent, so "--title=" yields an empty title and not the default one.
    std::string Get(const std::string &o, const std::string &fallback = "") const {
        auto it = options.find(o);
        // back() needs a non-empty list. Parse keeps that rule by pushing a value whenever it
        // creates an entry.
        return it == options.end() ? fallback : it->second.back();
    }
};

// Options each command takes; true when it takes an argument.
using OptionSet = std::map<std::string, bool>;

// The options shared by the commands that run the effect. Parse consults the boolean to decide
// whether to consume the next argument, so a wrong value here would shift the rest of the command
// line.
const OptionSet kEffectOptions = {{"--preset", true},  {"--set", true},  {"--kernel", true},
                                  {"--stream-kernel", true}, {"--kernel-id", true}, {"--library", true},
                                  {"--verbose", false}, {"--log", true}, {"--quiet", false},
                                  {"--allow-out-of-range", false}};

// Takes base by value and adds to that copy, so the shared set stays as it is. Map insertion does
// not overwrite, so if both sets hold an option, the entry of base stays.
OptionSet With(OptionSet base, const OptionSet &extra) {
    base.insert(extra.begin(), extra.end());
    return base;
}

// Parses the arguments after the command. Presets and --set keep their order.
Args Parse(const std::string &command, int argc, char **argv, int first, const OptionSet &allowed,
           std::vector<EffectOptions::Source> *sources) {
    // Options and positional arguments may be mixed in any order. An unknown option, a missing
    // value or a value given to a flag throws UsageError, so a returned Args holds only names
    // found in allowed. The values themselves are not checked here.
    Args args;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            // After "--" everything is positional, which is how a file whose name starts with a
            // dash can be given.
            for (++i; i < argc; ++i) args.positional.push_back(argv[i]);
            break;
        }
        // A lone "-" counts as a file name, since it stands for standard output; an empty argument
        // is positional too.
        if (a.size() < 2 || a[0] != '-' || a == "-") {
            args.positional.push_back(a);
            continue;
        }
        // Folded into the long form before the lookup, so the option sets need to list only
        // --help.
        if (a == "-h") a = "--help";
        std::string value;
        bool inlineValue = false;
        // Splits at the first equals sign only: "--set=headphone.eq.band.3=6" becomes the option
        // --set with the value "headphone.eq.band.3=6". Arguments with a single dash are not split
        // and are looked up whole.
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            inlineValue = true;
        }
        // The lookup comes after the split, because the option sets hold bare names without
        // "=VALUE".
        auto it = allowed.find(a);
        if (it == allowed.end())
            throw UsageError("unknown option " + Shown(a) + " for '" + command + "' (see fxhost " + command + " --help)");
        if (it->second && !inlineValue) {
            if (i + 1 >= argc) throw UsageError(a + " needs a value");
            // The next argument is taken whatever it looks like. This lets "--level -20" work, but
            // it also means that "--title --quiet" sets the title to "--quiet".
            value = argv[++i];
        } else if (!it->second && inlineValue) {
            throw UsageError(a + " takes no value");
        }
        // Flags land here with an empty value, which is what makes Has true for them.
        args.options[a].push_back(value);
        // The options map groups values by name and so loses the order between --preset and --set.
        // The separate list keeps it, because with "--set A=1 --preset p.json" the preset is sent
        // last and wins.
        if (sources != nullptr && (a == "--preset" || a == "--set")) sources->push_back({a == "--preset", value});
    }
    return args;
}

// Reads a decimal whole number and throws UsageError unless it lies within lo to hi, both
// included. The fallback is returned unchecked, so callers have to pass one that suits them.
int64_t IntOption(const Args &args, const std::string &name, int64_t fallback, int64_t lo, int64_t hi) {
    if (!args.Has(name)) return fallback;
    const std::string v = args.Get(name);
    char *end = nullptr;
    // strtoll reports overflow through errno and does not clear an earlier error, so errno has to
    // be zero before the call.
    errno = 0;
    long long n = strtoll(v.c_str(), &end, 10);
    // The whole text must be used up: "10x" stops at the x and "1e3" at the e, and both are
    // refused. An empty value needs its own test, because there end already points at the
    // terminating zero and the number would read as 0.
    if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
        throw UsageError(name + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ", got \"" + v + "\"");
    return n;
}

// The counterpart of IntOption for fractions, with the same inclusive range and unchecked
// fallback.
double NumberOption(const Args &args, const std::string &name, double fallback, double lo, double hi) {
    if (!args.Has(name)) return fallback;
    const std::string v = args.Get(name);
    char *end = nullptr;
    double d = strtod(v.c_str(), &end);
    // strtod also accepts "nan" and "inf". NaN compares false with both limits and would pass the
    // range test, so isfinite has to catch it; a number too large for a double becomes infinite
    // and is refused the same way.
    if (v.empty() || *end != '\0' || !std::isfinite(d) || d < lo || d > hi) {
        char range[64];
        snprintf(range, sizeof range, "%g to %g", lo, hi);
        throw UsageError(name + " takes a number from " + range + ", got \"" + v + "\"");
    }
    return d;
}

// Returns 1 so that a handler can write "return Fail(error)". Messages go to Err() and not to
// stderr, because stderr may be pointed at the library's log.
int Fail(const std::string &message) {
    fprintf(Err(), "fxhost: error: %s\n", message.c_str());
    return 1;
}

// Options that were not given become empty strings, which the rest of the host reads as "not set".
// The sources keep their command-line order.
EffectOptions MakeEffectOptions(const Args &args, std::vector<EffectOptions::Source> sources) {
    EffectOptions o;
    o.library = args.Get("--library");
    o.sources = std::move(sources);
    o.kernelFile = args.Get("--kernel");
    o.streamKernel = args.Get("--stream-kernel");
    // The ID runs from 1 to the largest unsigned 32-bit value, so 0 is refused before a session
    // exists.
    o.kernelId = IntOption(args, "--kernel-id", 1, 1, UINT32_MAX);
    o.quiet = args.Has("--quiet");
    o.allowOutOfRange = args.Has("--allow-out-of-range");
    return o;
}

// The library's log: captured, or written to --log FILE as an output of the
// command (it takes the name once CheckOutputs let it).
bool StartLog(LibraryLog &log, LogOutput &logFile, const Args &args, std::string *error) {
    // Without --log the name is empty and no stream results; the null stream on the next line then
    // selects capture or, with --verbose, plain stderr. When a log file is given, --verbose is not
    // looked at.
    if (!logFile.Create(args.Get("--log"), error)) return false;
    if (logFile.stream() == nullptr) return log.Start(args.Has("--verbose"), "", error);
    log.StartInto(logFile.stream());
    return true;
}

// Every file a session reads: the library, presets, kernels (also those named
// by a setting).
std::vector<FileRole> SessionInputs(const Session &session, const EffectOptions &effect) {
    // Call this after Prepare, since the preset files and the kernels they name are taken from the
    // session. Kernel options that were not given enter the list as empty paths.
    std::vector<FileRole> inputs = {
        {"the effect library", effect.library.empty() ? DefaultLibraryPath() : effect.library},
        {"the kernel", effect.kernelFile},
        {"the kernel", effect.streamKernel}};
    // Only a setting whose value is a name carries a file path; the other forms hold numeric words
    // and add nothing.
    auto add = [&](const Setting &s) {
        if (s.info != nullptr && s.info->form0 == params::Form::Name) inputs.push_back({"the kernel", s.path});
    };
    for (const Preset &p : session.presets()) {
        inputs.push_back({"the preset", p.file});
        for (const Setting &s : p.settings) add(s);
    }
    for (const EffectOptions::Source &source : effect.sources) {
        Setting s;
        std::string ignored;
        // The session does not hand out its parsed --set values, so they are parsed again here
        // just to find paths. A parse error can be dropped, because Prepare has already reported
        // bad settings.
        if (!source.isPreset && ParseAssignment(source.text, &s, &ignored)) add(s);
    }
    return inputs;
}

// Commits finished outputs in order; the first failure stops.
bool CommitAll(std::initializer_list<OutputFile *> outputs, std::string *error) {
    // An output that was never created has a negative descriptor and is skipped, so callers can
    // pass the --data file whether or not it was asked for. Outputs committed before a failure
    // stay in place.
    for (OutputFile *out : outputs)
        if (out->fd() >= 0 && !out->Commit(error)) return false;
    return true;
}

// Warnings are printed even with --quiet, which silences only notes and progress.
void Warn(const std::vector<std::string> &warnings) {
    for (const std::string &w : warnings) fprintf(Err(), "fxhost: warning: %s\n", OneLine(w).c_str());
}

// Handlers call this straight after Parse, before they check positional or required arguments, so
// "fxhost process --help" works without files. On true the handler returns 0.
bool ShowHelp(const Args &args, const char *text, bool effectOptions) {
    if (!args.Has("--help")) return false;
    fputs(text, stdout);
    if (effectOptions) fputs(kEffectOptionsHelp, stdout);
    return true;
}

// Asks the live instance, so it is called only once a session has started and processed audio. A
// refused query prints its code in place of the answer and the listing goes on.
void PrintStatus(EffectInstance &instance) {
    for (const params::StatusInfo &q : params::kStatusParams) {
        int32_t value = 0;
        const int32_t status = instance.GetParam(q.id, &value);
        char answer[48];
        if (status != 0)
            snprintf(answer, sizeof answer, "(refused: %d)", status);
        else if (q.id == 0x8001)
            snprintf(answer, sizeof answer, "%d.%d.%d.%d", (value >> 24) & 0xFF, (value >> 16) & 0xFF,
                     (value >> 8) & 0xFF, value & 0xFF);
        else
            snprintf(answer, sizeof answer, "%d", value);
        printf("%-14s 0x%04X  %-10s %s\n", q.name, static_cast<unsigned>(q.id), answer, q.meaning);
    }
}

// ---- commands ----

int CmdParams(int argc, char **argv) {
    // Parsing starts at argument 2, past the program and command names. No source list is passed,
    // since this command has neither --preset nor --set.
    Args args = Parse("params", argc, argv, 2, {{"--help", false}, {"--allow-out-of-range", false}}, nullptr);
    if (ShowHelp(args, kParamsHelp, false)) return 0;
    auto hex = [](int32_t id) {
        char text[16];
        snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(id));
        return std::string(text);
    };
    auto line = [&](const params::SetParamInfo &p) {
        printf("%-38s %-7s %6d  %-40s %s\n", DisplayName(p).c_str(), hex(p.id).c_str(), p.id, FormText(p).c_str(),
               RangeText(p).c_str());
    };
    if (args.positional.empty()) {
        printf("%-38s %-7s %6s  %-40s %s\n", "NAME", "ID", "", "VALUE", "RANGE, UNIT AND DEFAULT");
        for (const params::SetParamInfo &p : params::kSetParams) line(p);
        printf("\nstatus queries (fxhost status):\n");
        for (const params::StatusInfo &q : params::kStatusParams)
            printf("%-38s %-7s %6d  %s\n", q.name, hex(q.id).c_str(), q.id, q.meaning);
        return 0;
    }
    // Arguments are handled one by one, so the lines of earlier ones are already printed when a
    // bad one ends the command with status 1.
    for (const std::string &a : args.positional) {
        std::string error;
        if (a.find('=') == std::string::npos) {
            int index = -1;
            const params::SetParamInfo *p = FindByName(a, &index);
            if (p == nullptr) {
                // FindByName did not know the name as given; a bare indexed name, written without
                // its number, is still accepted here and shows the row that covers all its
                // indices.
                for (const params::SetParamInfo &q : params::kSetParams)
                    if (q.form0 == params::Form::Index && a == q.name) p = &q;
            }
            if (p == nullptr) {
                Setting s;
                // Called only for its message: the name is already known to match nothing, and
                // Encode fills in the error text to report.
                Encode(a, {}, &s, &error);
                return Fail(error);
            }
            line(*p);
            continue;
        }
        Setting s;
        if (!ParseAssignment(a, &s, &error)) return Fail(error);
        // The range is checked apart from the parsing, so a value can be well formed and still be
        // refused here unless --allow-out-of-range is given.
        if (!args.Has("--allow-out-of-range") && !CheckRange(s, &error)) return Fail(error);
        // Numeric settings take four bytes a word, so a two-value parameter shows vsize 8. A path
        // is sent in a block of fixed size, whatever its length.
        printf("%s  %s  vsize %u ", s.name.c_str(), hex(s.info->id).c_str(),
               s.info->form0 == params::Form::Name ? params::kNameBlockSize
                                                  : static_cast<unsigned>(s.words.size() * 4));
        if (s.info->form0 == params::Form::Name)
            printf(" path \"%s\"\n", s.path.c_str());
        else {
            printf(" words");
            for (int32_t w : s.words) printf(" %d", w);
            printf("\n");
        }
    }
    return 0;
}

int CmdProcess(int argc, char **argv) {
    std::vector<EffectOptions::Source> sources;
    Args args = Parse("process", argc, argv, 2,
                      With(kEffectOptions, {{"--help", false}, {"--block", true}, {"--raw", false},
                                            {"--tail-max", true}, {"--status", false}}),
                      &sources);
    if (ShowHelp(args, kProcessHelp, true)) return 0;
    if (args.positional.size() != 2)
        throw UsageError("process needs an input and an output file (fxhost process IN OUT)");
    const std::string inPath = args.positional[0], outPath = args.positional[1];
    RenderOptions render;
    render.block = IntOption(args, "--block", 1024, 1, 65536);
    render.raw = args.Has("--raw");
    render.tailMaxSeconds = NumberOption(args, "--tail-max", 30.0, 0.0, 3600.0);
    EffectOptions effect = MakeEffectOptions(args, sources);
    // The progress bar needs a terminal; redirected to a file it would only fill the file with
    // updates.
    render.progress = !effect.quiet && isatty(STDERR_FILENO);

    // The order of these declarations matters: objects are destroyed in reverse, so the session
    // goes first, then the log it refers to, then the file that log may write to.
    LogOutput logFile;
    LibraryLog log;
    std::string error;
    if (!StartLog(log, logFile, args, &error)) return Fail(error);
    // Everything that can be refused is checked before any audio is touched.
    Session session(log);
    if (!session.Prepare(effect, &error)) return Fail(error);
    // Built after Prepare, which reads the presets; the sound file is added so that OUT cannot be
    // the same file as IN.
    std::vector<FileRole> inputs = SessionInputs(session, effect);
    inputs.push_back({"the input", inPath});
    if (!CheckOutputs({{"the output", outPath}, {"--log", args.Get("--log")}}, inputs, &error)) return Fail(error);
    // The log file may take its name only now that CheckOutputs has found it is not one of the
    // inputs.
    logFile.Keep();
    // The block rule depends on which stages will run. Prepare has worked that out from the
    // settings, so a bad block size is refused before the sound file is opened.
    if (!CheckBlock(render.block, session.state(), &error)) return Fail(error);
    SoundReader in;
    if (!OpenSound(&in, inPath, &error)) return Fail(error);
    // Rate and channel count come from the input file, which is why the session can start only
    // after OpenSound.
    if (!session.Start(in.rate(), in.channels(), &error)) return Fail(error);
    WavWriter out;
    if (!out.Open(outPath, in.rate(), in.channels(), &error)) return Fail(error);
    if (!out.note().empty() && !effect.quiet) fprintf(Err(), "fxhost: note: %s\n", OneLine(out.note()).c_str());
    RenderStats stats;
    if (!RenderFile(session, in, out, render, &stats, &error)) return Fail(error);
    Warn(in.Warnings(true));
    // Until this commit the output is not in its place, so each return above it leaves an existing
    // file of that name untouched.
    if (!out.Commit(&error)) return Fail(error);
    if (!effect.quiet) {
        // A double, so that the divisions below keep their fractions: 22050 tail frames at 44100
        // Hz print as 0.50 s.
        const double rate = in.rate();
        fprintf(Err(),
                "fxhost: wrote %s: %lld frames (%.2f s, tail %.2f s), %s %lld frames, block %lld, %.1fx realtime\n",
                OneLine(outPath).c_str(), static_cast<long long>(stats.outputFrames), stats.outputFrames / rate,
                stats.tailFrames / rate, render.raw ? "raw, delay kept" : "delay trimmed",
                static_cast<long long>(session.state().Delay(render.block)), static_cast<long long>(render.block),
                stats.seconds > 0 ? (stats.inputFrames / rate) / stats.seconds : 0.0);
        if (stats.tailCut)
            fprintf(Err(), "fxhost: note: the tail was still sounding at --tail-max %g s and is cut there\n",
                    render.tailMaxSeconds);
    }
    // Comes last, so the answers describe the effect after the whole file and its tail have gone
    // through.
    if (args.Has("--status")) PrintStatus(session.instance());
    return 0;
}

int CmdStatus(int argc, char **argv) {
    std::vector<EffectOptions::Source> sources;
    Args args = Parse("status", argc, argv, 2,
                      With(kEffectOptions, {{"--help", false}, {"--rate", true}, {"--channels", true}}), &sources);
    if (ShowHelp(args, kStatusHelp, true)) return 0;
    if (!args.positional.empty()) throw UsageError("status takes no file arguments");
    const uint32_t rate = static_cast<uint32_t>(IntOption(args, "--rate", 44100, kMinRate, kMaxTestedRate));
    const int channels = static_cast<int>(IntOption(args, "--channels", 2, 1, 2));
    EffectOptions effect = MakeEffectOptions(args, sources);
    LogOutput logFile;
    LibraryLog log;
    std::string error;
    if (!StartLog(log, logFile, args, &error)) return Fail(error);
    Session session(log);
    if (!session.Prepare(effect, &error)) return Fail(error);
    if (!CheckOutputs({{"--log", args.Get("--log")}}, SessionInputs(session, effect), &error)) return Fail(error);
    logFile.Keep();
    if (!session.Start(rate, channels, &error)) return Fail(error);
    // Samples are interleaved, so 1024 frames in stereo need 2048 values. The block divides 4096,
    // as the convolver and headphone surround require, and so needs no CheckBlock.
    std::vector<int16_t> silence(1024 * channels, 0);
    const int32_t rc = session.instance().Process(silence.data(), 1024);
    // A failed block is noted but does not end the command, because the status answers are still
    // wanted.
    if (rc != 0) fprintf(Err(), "fxhost: note: processing a block returned %d\n", rc);
    // Called for its side effect: reading the new log lines is what fills VectorLevelLine. The
    // lines themselves are dropped.
    log.NewLines();
    if (!log.VectorLevelLine().empty()) printf("%s\n", log.VectorLevelLine().c_str());
    PrintStatus(session.instance());
    return 0;
}

int CmdResponse(int argc, char **argv) {
    std::vector<EffectOptions::Source> sources;
    Args args = Parse("response", argc, argv, 2,
                      With(kEffectOptions, {{"--help", false}, {"--output", true}, {"--data", true},
                                            {"--title", true}, {"--rate", true}, {"--level", true},
                                            {"--points", true}, {"--settle", true}, {"--block", true}}),
                      &sources);
    if (ShowHelp(args, kResponseHelp, true)) return 0;
    if (!args.positional.empty()) throw UsageError("response takes no file arguments (the plot is --output PNG)");
    if (!args.Has("--output")) throw UsageError("response needs --output PNG");
    ResponseOptions options;
    options.rate = static_cast<uint32_t>(IntOption(args, "--rate", 44100, kMinRate, kMaxTestedRate));
    options.levelDb = NumberOption(args, "--level", -20.0, -80.0, 0.0);
    // The plot spans about ten octaves, so 12 points each make roughly 120 tones and the limit of
    // 96 nearly a thousand; the running time grows with them.
    options.pointsPerOctave = static_cast<int>(IntOption(args, "--points", 12, 1, 96));
    // Zero stands for "choose for me", so an explicit "--settle 0" is the same as leaving the
    // option out.
    options.settleSeconds = NumberOption(args, "--settle", 0.0, 0.0, 30.0);
    options.block = IntOption(args, "--block", 1024, 1, 65536);
    EffectOptions effect = MakeEffectOptions(args, sources);
    options.progress = !effect.quiet && isatty(STDERR_FILENO);

    LogOutput logFile;
    LibraryLog log;
    std::string error;
    if (!StartLog(log, logFile, args, &error)) return Fail(error);
    Session session(log);
    if (!session.Prepare(effect, &error)) return Fail(error);
    if (!CheckOutputs({{"--output", args.Get("--output")}, {"--data", args.Get("--data")}, {"--log", args.Get("--log")}},
                      SessionInputs(session, effect), &error))
        return Fail(error);
    logFile.Keep();
    if (!CheckBlock(options.block, session.state(), &error)) return Fail(error);
    // Both outputs are created before the library is started, so a path that cannot be written
    // fails at once and not after the whole measurement.
    OutputFile plot, data;
    if (!plot.Create(args.Get("--output"), &error)) return Fail(error);
    if (args.Has("--data") && !data.Create(args.Get("--data"), &error)) return Fail(error);
    // Two channels are fixed here, because the measurement drives both inputs and reads left and
    // right.
    if (!session.Start(options.rate, 2, &error)) return Fail(error);
    PlotSpec figure;
    if (!MeasureResponse(session, options, &figure.curves, &error)) return Fail(error);
    // The default title is built from the session's presets or settings; --title replaces it
    // whole.
    figure.title = args.Get("--title", "Magnitude response: " + session.Title());
    figure.ylabel = "gain (dB)";
    if (args.Has("--data") && !WriteCurves(figure.curves, data, &error)) return Fail(error);
    if (!RenderPlot(figure, plot, &error)) return Fail(error);
    // The data file goes first, so the plot appears only if the data was committed too.
    if (!CommitAll({&data, &plot}, &error)) return Fail(error);
    if (!effect.quiet) fprintf(Err(), "fxhost: wrote %s\n", OneLine(args.Get("--output")).c_str());
    return 0;
}

int CmdSpectrum(int argc, char **argv) {
    Args args = Parse("spectrum", argc, argv, 2,
                      {{"--help", false}, {"--output", true}, {"--label", true}, {"--title", true},
                       {"--data", true}, {"--quiet", false}},
                      nullptr);
    if (ShowHelp(args, kSpectrumHelp, false)) return 0;
    if (args.positional.empty()) throw UsageError("spectrum needs at least one sound file");
    if (!args.Has("--output")) throw UsageError("spectrum needs --output PNG");
    std::vector<std::string> labels;
    // Labels pair with files by position: with one label and three files, the first curve gets the
    // label and the other two their file names.
    if (args.Has("--label")) labels = args.options.at("--label");
    // A surplus label would belong to no file, so it counts as a usage mistake.
    if (labels.size() > args.positional.size()) throw UsageError("more --label options than files");
    PlotSpec figure;
    std::string error;
    std::vector<FileRole> inputs;
    for (const std::string &path : args.positional) inputs.push_back({"the input", path});
    if (!CheckOutputs({{"--output", args.Get("--output")}, {"--data", args.Get("--data")}}, inputs, &error))
        return Fail(error);
    OutputFile plot, data;
    if (!plot.Create(args.Get("--output"), &error)) return Fail(error);
    if (args.Has("--data") && !data.Create(args.Get("--data"), &error)) return Fail(error);
    std::vector<std::string> warnings;
    // One failing file ends the command, and as nothing is committed yet, no plot of the remaining
    // files is left behind.
    for (size_t i = 0; i < args.positional.size(); ++i) {
        Curve c;
        if (!MeasureSpectrum(args.positional[i], &c, &warnings, &error)) return Fail(error);
        const std::string &path = args.positional[i];
        // Cuts the path after its last slash: "a/b.wav" gives "b.wav". Without a slash rfind
        // returns npos, and adding 1 wraps to 0, so the whole name is kept.
        c.label = i < labels.size() ? labels[i] : path.substr(path.rfind('/') + 1);
        figure.curves.push_back(std::move(c));
    }
    Warn(warnings);
    figure.title = args.Get("--title", "Spectrum");
    figure.ylabel = "level in 1/12-octave bands (dB re a full-scale sine)";
    // One range for every spectrum, so that plots made apart (before and after) compare.
    figure.yFixed = true;
    figure.yLow = -120;
    figure.yHigh = 6;
    if (args.Has("--data") && !WriteCurves(figure.curves, data, &error)) return Fail(error);
    if (!RenderPlot(figure, plot, &error)) return Fail(error);
    if (!CommitAll({&data, &plot}, &error)) return Fail(error);
    if (!args.Has("--quiet")) fprintf(Err(), "fxhost: wrote %s\n", OneLine(args.Get("--output")).c_str());
    return 0;
}

int CmdHelp(int argc, char **argv) {
    // Reads argv directly instead of going through Parse, so "fxhost help --help" arrives here as
    // a topic and gets the main text.
    const std::string topic = argc > 2 ? argv[2] : "";
    if (argc > 3) throw UsageError("help takes one command name");
    if (topic.empty()) fputs(kMainHelp, stdout);
    else if (topic == "process") fputs(kProcessHelp, stdout), fputs(kEffectOptionsHelp, stdout);
    else if (topic == "params") fputs(kParamsHelp, stdout);
    else if (topic == "status") fputs(kStatusHelp, stdout), fputs(kEffectOptionsHelp, stdout);
    else if (topic == "response") fputs(kResponseHelp, stdout), fputs(kEffectOptionsHelp, stdout);
    else if (topic == "spectrum") fputs(kSpectrumHelp, stdout);
    else if (topic == "import-eq") fputs(kImportEqHelp, stdout);
    else if (topic == "help" || topic == "-h" || topic == "--help") fputs(kMainHelp, stdout);
    else throw UsageError("no command \"" + Shown(topic) + "\"");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Comes first, so the handlers are in place before a command can create an output file.
    InstallCleanupHandlers();
    // The handlers get the full argument vector and start reading at index 2. RunImportEq expects
    // only its own arguments, so the wrapper strips the program and command names.
    const std::map<std::string, std::function<int(int, char **)>> commands = {
        {"process", CmdProcess}, {"params", CmdParams},     {"status", CmdStatus},
        {"response", CmdResponse}, {"spectrum", CmdSpectrum}, {"help", CmdHelp},
        {"import-eq", [](int argc, char **argv) { return RunImportEq(argc - 2, argv + 2); }}};
    // The catch clauses run from special to general. UsageError and bad_alloc both derive from
    // std::exception, so placed after that clause they would never be reached, and a usage mistake
    // would end in status 1 and not 2.
    try {
        if (argc < 2) throw UsageError("no command given");
        const std::string command = argv[1];
        // Matched before the command lookup, because these are not in the map and would be
        // reported as unknown commands.
        if (command == "--help" || command == "-h") {
            fputs(kMainHelp, stdout);
            return 0;
        }
        if (command == "--version" || command == "-V") {
            if (argc > 2) throw UsageError(command + " takes no arguments");
            printf("fxhost %s\n", FXHOST_VERSION);
            return 0;
        }
        auto it = commands.find(command);
        if (it == commands.end()) throw UsageError("unknown command \"" + Shown(command) + "\"");
        return it->second(argc, argv);
    } catch (const UsageError &e) {
        fprintf(Err(), "fxhost: %s\nRun 'fxhost --help' for the commands.\n", e.what());
        return 2;
    } catch (const std::bad_alloc &) {
        return Fail("out of memory");
    } catch (const std::exception &e) {
        // Every failure ends in one error line and status 1, never an abort.
        return Fail(e.what());
    } catch (...) {
        return Fail("unexpected failure");
    }
}
