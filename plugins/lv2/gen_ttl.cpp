// Writes the bundle's Turtle files from the protocol table and the presets:
//   gen_ttl OUT_DIR PLUGIN_BINARY PRESET.json...
// manifest.ttl names the plugins and presets, quonix-fx.ttl describes the
// ports, presets.ttl holds every preset as port values for both plugins.
// Presets are read by the offline host's own parser, so a value means here
// what it means to fxhost.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Ports.h"
#include "tools/fxhost/Preset.h"

using namespace lv2fx;

namespace {

// Prefixes hold just for the document that declares them, so manifest.ttl, quonix-fx.ttl and
// presets.ttl each begin with this whole block; a prefix that a file doesn't use does no harm. A
// new prefixed name in the output needs its line here, or the file no longer parses.
const char *kPrefixes =
    "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
    "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n";

// Nine significant digits are enough to bring a float back exactly, so 0.1f comes out as
// 0.100000001. A whole number would print as "5", a Turtle integer; the added ".0" makes it a
// decimal. Text with an exponent stays as it is, and the "n" in the search set keeps ".0" off
// "nan" and "inf".
std::string Number(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.9g", v);
    std::string s = text;
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// A Turtle string between plain double quotes can't hold a bare quote, backslash or line break.
// The first two get a backslash in front; a line break becomes the two characters \n and skips the
// plain copy below.
std::string Quote(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The channel count is what makes the two port lists differ: it sets the number of audio ports and
// so the index at which the control ports start.
struct PluginInfo {
    const char *uri;
    const char *name;
    int channels;
};
const PluginInfo kPlugins[] = {{kStereoUri, "Quonix FX (stereo)", 2}, {kMonoUri, "Quonix FX (mono)", 1}};

// Makes the last part of a preset's URI and of its .props file name: "presets/Deep Bass.json"
// gives "Deep-Bass". The folder is dropped, so the presets of one run need different base names. A
// path without a slash works too, because npos + 1 wraps to 0.
std::string Slug(const std::string &file) {
    std::string base = file.substr(file.rfind('/') + 1);
    // The size test is "more than 5", so a file called just ".json" isn't cut down to an empty
    // slug.
    if (base.size() > 5 && base.compare(base.size() - 5, 5, ".json") == 0) base.resize(base.size() - 5);
    // isalnum is undefined for negative char values, hence the cast. Replacing the other
    // characters keeps spaces and angle brackets out of the URIs.
    for (char &c : base)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '-';
    return base;
}

// manifest.ttl and presets.ttl both take the URI from here. A host joins the two entries by it, so
// it must not be built in two ways.
std::string PresetUri(const PluginInfo &p, const std::string &slug) { return std::string(p.uri) + ":preset:" + slug; }

// Continues the Turtle statement that main began for the plugin and ends it with the full stop.
// The blocks must come out in the order of Layout, since the ports are connected by those indices.
void WritePorts(std::ostream &o, const PluginInfo &info) {
    const Layout l{info.channels};
    const char *side[2] = {"left", "right"};
    int index = 0;
    // Starts a port block and takes the next index. The first call writes the lv2:port predicate
    // and later ones a comma, so all ports form one list. The block stays open: the caller adds
    // its properties and the closing bracket.
    auto open = [&](const char *types) {
        o << (index == 0 ? "    lv2:port [\n" : " , [\n") << "        a " << types << " ;\n"
          << "        lv2:index " << index << " ;\n";
        ++index;
    };
    for (int c = 0; c < info.channels; ++c) {
        open("lv2:AudioPort, lv2:InputPort");
        // The first letter of the side makes the symbols in_l and in_r; the mono plugin has a
        // plain "in".
        o << "        lv2:symbol \"" << (info.channels == 1 ? std::string("in") : std::string("in_") + side[c][0])
          << "\" ;\n        lv2:name \""
          << (info.channels == 1 ? "In"
              : c == 0           ? "Left in"
                                 : "Right in")
          << "\"\n    ]";
    }
    for (int c = 0; c < info.channels; ++c) {
        open("lv2:AudioPort, lv2:OutputPort");
        o << "        lv2:symbol \"" << (info.channels == 1 ? std::string("out") : std::string("out_") + side[c][0])
          << "\" ;\n        lv2:name \""
          << (info.channels == 1 ? "Out"
              : c == 0           ? "Left out"
                                 : "Right out")
          << "\"\n    ]";
    }
    open("lv2:InputPort, atom:AtomPort");
    o << "        atom:bufferType atom:Sequence ;\n        atom:supports patch:Message ;\n"
         "        lv2:designation lv2:control ;\n        lv2:portProperty lv2:connectionOptional ;\n"
         "        lv2:symbol \"control\" ;\n        lv2:name \"Control\"\n    ]";
    open("lv2:OutputPort, atom:AtomPort");
    o << "        atom:bufferType atom:Sequence ;\n        atom:supports patch:Message ;\n"
         "        lv2:designation lv2:control ;\n        lv2:portProperty lv2:connectionOptional ;\n"
         "        lv2:symbol \"notify\" ;\n        lv2:name \"Notify\"\n    ]";
    // The announced maximum is 2 * 4096 + 255 = 8447 frames.
    open("lv2:OutputPort, lv2:ControlPort");
    o << "        lv2:designation lv2:latency ;\n        lv2:portProperty lv2:reportsLatency, lv2:integer ;\n"
         "        lv2:symbol \"latency\" ;\n        lv2:name \"Latency\" ;\n        lv2:minimum 0 ;\n"
         "        lv2:maximum "
      << 2 * kFloatBlockFrames + kLimiterDelay << " ;\n        units:unit units:frame\n    ]";
    // Checks the blocks written by hand above against Layout: stereo has 4 audio, 2 atom and 1
    // latency port, so index is 7; mono has 2 + 2 + 1 = 5. A port added in one place alone stops
    // the generator here.
    if (index != l.First()) throw std::runtime_error("port layout out of step");
    for (const Port &p : kPorts) {
        open("lv2:InputPort, lv2:ControlPort");
        const Range &r = p.range;
        o << "        lv2:symbol \"" << PortSymbol(p) << "\" ;\n"
          << "        lv2:name " << Quote(PortName(p)) << " ;\n"
          << "        lv2:default " << Number(r.def) << " ;\n"
          << "        lv2:minimum " << Number(r.min) << " ;\n"
          << "        lv2:maximum " << Number(r.max);
        if (r.kind == Kind::Toggle) o << " ;\n        lv2:portProperty lv2:toggled";
        if (r.kind == Kind::Integer) o << " ;\n        lv2:portProperty lv2:integer";
        // labels[0] belongs to min, so min is taken off the value: with min 1, value 1 gets
        // labels[0] and value 2 labels[1]. The array needs max - min + 1 entries.
        if (r.kind == Kind::Enum) {
            o << " ;\n        lv2:portProperty lv2:integer, lv2:enumeration";
            for (int v = static_cast<int>(r.min); v <= static_cast<int>(r.max); ++v)
                o << " ;\n        lv2:scalePoint [ rdfs:label " << Quote(r.labels[v - static_cast<int>(r.min)]) << " ; rdf:value "
                  << Number(v) << " ]";
        }
        if (r.unit != nullptr) o << " ;\n        units:unit units:" << r.unit;
        // Unlike r.unit, which is a name from the LV2 units vocabulary, the row's unit is the
        // table's own text, so it goes out as a comment for people.
        if (p.row->unit[0] != '\0') o << " ;\n        rdfs:comment " << Quote(p.row->unit);
        o << "\n    ]";
    }
    o << " .\n";
}

// Port values of a preset: the defaults, then its settings in order.
bool PresetValues(const fxhost::Preset &preset, std::vector<float> *values) {
    values->resize(kControlPorts);
    for (int i = 0; i < kControlPorts; ++i) (*values)[i] = kPorts[i].range.def;
    // Later settings overwrite earlier ones for the same port, so the last one in the file wins.
    for (const fxhost::Setting &s : preset.settings) {
        if (!IsPortRow(*s.info)) {
            fprintf(stderr, "%s: %s is not a plugin control; the LV2 preset leaves it out\n", preset.file.c_str(),
                    s.name.c_str());
            continue;
        }
        for (int i = 0; i < kControlPorts; ++i) {
            const Port &p = kPorts[i];
            // Compares addresses, not names: a setting has to point into the same table that
            // kPorts was built from.
            if (p.row != s.info) continue;
            int32_t word;
            // An Index setting holds the band and then the value: words {3, 450} reach the port of
            // band 3 alone and give 4.5 if the value's form is Div100. Another word count, or a
            // band outside 0..9, changes no port.
            if (p.band >= 0) {
                if (s.words.size() != 2 || s.words[0] != p.band) continue;
                word = s.words[1];
            } else {
                // A setting with one word for a two-value row leaves the second port at the value
                // it had.
                if (static_cast<size_t>(p.word) >= s.words.size()) continue;
                word = s.words[p.word];
            }
            const float v = FromWord(p.form, word);
            // A value out of range is reported but not clamped; the preset keeps what its file
            // says.
            if (v < p.range.min || v > p.range.max)
                fprintf(stderr, "%s: %s = %g lies outside the control's range %g..%g\n", preset.file.c_str(),
                        PortName(p).c_str(), v, p.range.min, p.range.max);
            (*values)[i] = v;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // Presets may be left out. Status 2 stands for wrong usage, 1 for a preset that doesn't load
    // or an error while writing.
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUT_DIR PLUGIN_BINARY [PRESET.json...]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string binary = argv[2];
    std::vector<fxhost::Preset> presets;
    // The presets are all read before the first output file is opened, so a bad one leaves an
    // existing bundle as it was.
    for (int i = 3; i < argc; ++i) {
        fxhost::Preset p;
        std::string error;
        if (!fxhost::LoadPreset(argv[i], &p, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        presets.push_back(std::move(p));
    }

    try {
        // ofstream makes no folders, so OUT_DIR has to exist.
        std::ofstream manifest(dir + "/manifest.ttl");
        manifest << kPrefixes;
        for (const PluginInfo &p : kPlugins)
            manifest << "<" << p.uri << ">\n    a lv2:Plugin ;\n    lv2:binary <" << binary
                     << "> ;\n    rdfs:seeAlso <quonix-fx.ttl> .\n\n";
        // Each entry applies to one plugin, so three presets make six entries, told apart by the
        // plugin's URI at the front of theirs.
        for (const fxhost::Preset &preset : presets)
            for (const PluginInfo &p : kPlugins)
                manifest << "<" << PresetUri(p, Slug(preset.file)) << ">\n    a pset:Preset ;\n    lv2:appliesTo <"
                         << p.uri << "> ;\n    rdfs:seeAlso <presets.ttl> .\n\n";

        std::ofstream plugin(dir + "/quonix-fx.ttl");
        plugin << kPrefixes;
        plugin << "<" << kKernelUri << ">\n    a lv2:Parameter ;\n    rdfs:label \"kernel\" ;\n"
               << "    rdfs:comment \"Impulse response of the convolver: a mono or stereo sound file\" ;\n"
               << "    rdfs:range atom:Path .\n\n";
        // The text written here ends in a semicolon, not a full stop, because WritePorts goes on
        // with the same subject.
        for (const PluginInfo &p : kPlugins) {
            plugin << "<" << p.uri << ">\n    a lv2:Plugin, lv2:UtilityPlugin ;\n"
                   << "    doap:name " << Quote(p.name) << " ;\n"
                   << "    rdfs:comment \"The effect library's headphone and speaker chains, bit for bit\" ;\n"
                   << "    lv2:optionalFeature urid:map, work:schedule, log:log ;\n"
                   << "    lv2:extensionData work:interface, state:interface ;\n"
                   << "    patch:writable <" << kKernelUri << "> ;\n";
            WritePorts(plugin, p);
            plugin << "\n";
        }

        std::ofstream out(dir + "/presets.ttl");
        out << kPrefixes;
        for (const fxhost::Preset &preset : presets) {
            std::vector<float> values;
            // Symbols and order of the control ports don't depend on the channel count, so one set
            // of values serves both plugins.
            PresetValues(preset, &values);
            for (const PluginInfo &p : kPlugins) {
                out << "<" << PresetUri(p, Slug(preset.file)) << ">\n    a pset:Preset ;\n    lv2:appliesTo <" << p.uri
                    << "> ;\n    rdfs:label " << Quote(preset.name.empty() ? Slug(preset.file) : preset.name);
                if (!preset.description.empty()) out << " ;\n    rdfs:comment " << Quote(preset.description);
                // Writes the ports that the preset doesn't set as well, at their defaults, so
                // nothing stays behind from a preset loaded before.
                for (int i = 0; i < kControlPorts; ++i)
                    out << (i == 0 ? " ;\n    lv2:port " : " , ") << "[ lv2:symbol \"" << PortSymbol(kPorts[i])
                        << "\" ; pset:value " << Number(values[i]) << " ]";
                out << " .\n\n";
            }
        }
        // The same presets for PipeWire's filter-chain, which has no preset
        // menu: the Props that pw-cli set-param sends to the running sink, a
        // message a line.
        for (const fxhost::Preset &preset : presets) {
            std::vector<float> values;
            PresetValues(preset, &values);
            // pw-cli takes about a kilobyte a message: ten controls a line.
            std::ofstream props(dir + "/pipewire-" + Slug(preset.file) + ".props");
            // A message opens at i = 0, 10, 20 and closes after the tenth control or the last one:
            // 23 controls would give lines of 10, 10 and 3.
            for (int i = 0; i < kControlPorts; ++i) {
                if (i % 10 == 0) props << "{ params = [";
                props << " \"quonix:" << PortSymbol(kPorts[i]) << "\" " << Number(values[i]);
                if (i % 10 == 9 || i + 1 == kControlPorts) props << " ] }\n";
            }
            if (!props) throw std::runtime_error("cannot write into " + dir);
        }
        // A stream that couldn't be opened stays in its failed state and ignores what is written
        // to it, so testing after the writes still catches a missing folder.
        if (!manifest || !plugin || !out) throw std::runtime_error("cannot write into " + dir);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
