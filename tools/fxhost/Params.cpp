/*
 * Turns parameter settings given as text into the 32-bit words the protocol carries, and describes
 * the parameters for listings and messages. ParseAssignment splits NAME=VALUE and types each item,
 * then Encode looks the name up in the parameter table and converts the values word by word into a
 * Setting. Range checking is a separate step: Encode accepts whatever fits the form, and
 * CheckRange compares the resulting words with the table's limits, passing over words given as
 * raw:N. EffectState follows the settings that change mode or switch stages, and derives the delay
 * from them.
 */
#include "Params.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unit/ParamRanges.h"

namespace fxhost {

using params::Form;
using params::SetParamInfo;
using params::Target;

namespace {

// Counts protocol words, not values the user types: an Index form includes the band word, which
// Encode takes from the name.
int WordCount(const SetParamInfo &p) {
    if (p.form0 == Form::Id3) return 3;
    return p.form1 == Form::None ? 1 : 2;
}

const char *KindText(const Value &v) {
    switch (v.kind) {
    case Value::Integer: return "an integer";
    case Value::Decimal: return "a decimal";
    case Value::Boolean: return "true/false";
    case Value::Text: return "text";
    case Value::RawWord: return "a raw word";
    }
    return "a value";
}

// One value word of the given form. Numbers are in the module's unit; the
// protocol carries hundredths where it divides by 100.
bool EncodeWord(const std::string &name, Form form, const Value &v, int32_t *word, std::string *error) {
    auto wrong = [&](const char *wanted) {
        *error = name + ": expected " + wanted + ", got " + KindText(v) +
                 (v.kind == Value::Text ? " \"" + Shown(v.text) + "\"" : "");
        return false;
    };
    auto outOfRange = [&] {
        *error = name + ": value out of range";
        return false;
    };
    if (v.kind == Value::RawWord) {
        // A raw word goes out exactly as given, without scaling, so raw:150 and 1.5 produce the
        // same word in a hundredths form. Forms that carry no single number refuse it.
        if (form == Form::None || form == Form::Name || form == Form::Floats) return wrong("no value");
        *word = static_cast<int32_t>(v.integer);
        return true;
    }
    const double number = v.kind == Value::Integer ? static_cast<double>(v.integer) : v.decimal;
    switch (form) {
    case Form::Flag:
        if (v.kind == Value::Boolean) {
            *word = v.boolean ? 1 : 0;
            return true;
        }
        // Numbers are not limited to 0 and 1 here: they go on to the whole-number and 32-bit
        // checks below.
        if (v.kind != Value::Integer && v.kind != Value::Decimal) return wrong("0/1 or true/false");
        break;
    case Form::Div100:
    case Form::Q24:
    case Form::Volume: {
        if (v.kind != Value::Integer && v.kind != Value::Decimal) return wrong("a number");
        // Rounding is needed because decimal fractions are inexact in binary: 0.29 * 100 comes out
        // just below 29, and a plain cast would send 28. The range test has to precede the cast,
        // which is undefined for values that do not fit.
        const double scaled = std::round(number * 100.0);
        if (!std::isfinite(scaled) || scaled < INT32_MIN || scaled > INT32_MAX) return outOfRange();
        *word = static_cast<int32_t>(scaled);
        return true;
    }
    case Form::Raw:
    case Form::Raw16:
    case Form::Index:
    case Form::Id3:
        if (v.kind != Value::Integer && v.kind != Value::Decimal) return wrong("an integer");
        break;
    default:
        return wrong("no value");
    }
    // Whole numbers only: 2 and 2.0 are the same, 1.5 is not an integer.
    if (v.kind == Value::Decimal && std::isfinite(number) && number != std::floor(number))
        return wrong("an integer");
    // Infinity from an overlong number ends here, as the whole-number test above lets non-finite
    // values pass.
    if (!std::isfinite(number) || number < INT32_MIN || number > INT32_MAX) return outOfRange();
    *word = static_cast<int32_t>(number);
    return true;
}

bool ParseNumber(const std::string &text, Value *v) {
    if (text.empty()) return false;
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    long long i = strtoll(s, &end, 10);
    // Integers are tried first. "1e3" stops at the e and an integer beyond 64 bits sets ERANGE;
    // both then go through strtod and become decimals.
    if (*end == '\0' && errno == 0) {
        v->kind = Value::Integer;
        v->integer = i;
        return true;
    }
    errno = 0;
    double d = strtod(s, &end);
    // strtod also reads hexadecimal, "inf" and "nan"; the search for x and n keeps those spellings
    // out.
    if (*end == '\0' && std::isfinite(d) && text.find_first_of("xXnN") == std::string::npos) {
        // Too large for a double reads as infinity and is refused below as
        // out of range; too small reads as zero.
        v->kind = Value::Decimal;
        v->decimal = d;
        return true;
    }
    if (*end == '\0' && errno == ERANGE && text.find_first_of("xXnN") == std::string::npos) {
        v->kind = Value::Decimal;
        v->decimal = d;
        return true;
    }
    return false;
}

size_t EditDistance(const std::string &a, const std::string &b) {
    // One row of the Levenshtein table is enough: before the update row[j] belongs to the previous
    // letter of a, and diag keeps the value up and to the left that the last step overwrote.
    // "gain" and "gian" are 2 apart.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string DisplayName(const SetParamInfo &p) {
    std::string name = p.name;
    if (p.form0 == Form::Index) name += ".<0.." + std::to_string(kEqBands - 1) + ">";
    return name;
}

std::string FormText(const SetParamInfo &p) {
    auto one = [](Form f) -> std::string {
        switch (f) {
        case Form::None: return "none";
        case Form::Flag: return "flag (0/1, true/false)";
        case Form::Div100: return "number (sent as hundredths)";
        case Form::Q24: return "number (sent as hundredths)";
        case Form::Volume: return "number, 1 = unity (sent x100)";
        case Form::Raw: return "integer";
        case Form::Raw16: return "integer (low 16 bits)";
        case Form::Index: return "band in the name";
        case Form::Name: return "path (at most 252 bytes)";
        case Form::Floats: return "float chunk (use --stream-kernel)";
        case Form::Id3: return "3 integers";
        }
        return "?";
    };
    if (p.form0 == Form::None) return "no value";
    // The band is part of the name, so only the second word is left for the user to write.
    if (p.form0 == Form::Index) return one(p.form1);
    if (p.form0 == Form::Id3) return one(Form::Id3);
    if (p.form1 == Form::None) return one(p.form0);
    if (p.form0 == p.form1) return "2 x " + one(p.form0);
    return one(p.form0) + ", " + one(p.form1);
}

std::string Shown(const std::string &name) {
    constexpr size_t kLongest = 80;
    // The cut comes first, so the result has at most 83 bytes however long the input is.
    std::string shown = name.size() > kLongest ? name.substr(0, kLongest) + "..." : name;
    // Control characters would break the one-line message.
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return shown;
}

// The return value says whether the text has the raw: prefix at all, while ok says whether a valid
// 32-bit number follows. "raw:2147483648" returns true with ok false, and callers have to test
// both.
bool ParseRawWord(const std::string &text, Value *v, bool *ok) {
    if (text.rfind("raw:", 0) != 0) return false;
    const std::string digits = text.substr(4);
    char *end = nullptr;
    errno = 0;
    // With no digits strtoll is skipped and end stays null; the emptiness test that opens the next
    // expression keeps it from being dereferenced.
    const long long n = digits.empty() ? 0 : strtoll(digits.c_str(), &end, 10);
    *ok = !digits.empty() && *end == '\0' && errno == 0 && n >= INT32_MIN && n <= INT32_MAX;
    v->kind = Value::RawWord;
    v->integer = *ok ? n : 0;
    return true;
}

namespace {

bool Hundredths(Form f) { return f == Form::Div100 || f == Form::Q24 || f == Form::Volume; }

std::string Number(double v) {
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string Span(const params::ValueRange &r) {
    return Number(r.lo) + ".." + Number(r.hi) + (*r.unit != '\0' ? std::string(" ") + r.unit : "");
}

}  // namespace

std::string RangeText(const SetParamInfo &p) {
    const params::ValueRange *first = nullptr, *second = nullptr;
    for (int w = 0; w < 2; ++w) {
        const params::ValueRange *r = params::FindValueRange(p, w);
        // A word without a range is passed over, so first may describe the second word.
        if (r == nullptr) continue;
        (first == nullptr ? first : second) = r;
    }
    if (first == nullptr) return p.unit;
    if (first->kind == params::Kind::Toggle) return first->def != 0 ? "default on" : "default off";
    std::string text = "range ";
    text += Span(*first);
    // Equal ranges are printed once, but both defaults still appear: two words of 0..100 with
    // defaults 10 and 20 give "range 0..100, default 10,20".
    if (second != nullptr && Span(*second) != Span(*first)) {
        text += ", ";
        text += Span(*second);
    }
    text += ", default ";
    text += Number(first->def);
    if (second != nullptr) {
        text += ',';
        text += Number(second->def);
    }
    if (first->kind == params::Kind::Enum) {
        text += " (";
        // Labels belong to consecutive values from lo upward, and the list ends at the first null
        // or at kMaxLabels. With lo 0 and labels a and b this adds "(0 a; 1 b)".
        for (size_t i = 0; i < params::kMaxLabels && first->labels[i] != nullptr; ++i) {
            if (i > 0) text += "; ";
            text += Number(first->lo + static_cast<double>(i));
            text += ' ';
            text += first->labels[i];
        }
        text += ")";
    }
    return text;
}

// Expects a Setting that Encode has filled. One without a table entry passes, and so does a path,
// which has no words.
bool CheckRange(const Setting &s, std::string *error) {
    if (s.info == nullptr) return true;
    for (size_t w = 0; w < s.words.size(); ++w) {
        if (s.rawWords & (1u << w)) continue;
        const params::ValueRange *r = params::FindValueRange(*s.info, static_cast<int>(w));
        if (r == nullptr) continue;
        // The limits are scaled to the word rather than the word to the limits, with the same
        // rounding as EncodeWord, so a value exactly on a limit passes. A limit of 1.5 in
        // hundredths becomes 150, and word 151 is reported as 1.51.
        const double scale = Hundredths(params::SettingForm(*s.info, static_cast<int>(w))) ? 100.0 : 1.0;
        if (s.words[w] < std::round(r->lo * scale) || s.words[w] > std::round(r->hi * scale)) {
            *error = s.name + ": " + Number(s.words[w] / scale) + " is outside " + Span(*r) +
                     " (--allow-out-of-range, or raw:N for the protocol word, sends it anyway)";
            return false;
        }
    }
    return true;
}

const SetParamInfo *FindByName(const std::string &name, int *index) {
    *index = -1;
    for (const SetParamInfo &p : params::kSetParams) {
        const size_t len = strlen(p.name);
        if (p.form0 != Form::Index) {
            if (name == p.name) return &p;
            continue;
        }
        // "<name>.<band>"
        if (name.size() <= len + 1 || name.compare(0, len, p.name) != 0 || name[len] != '.') continue;
        const std::string band = name.substr(len + 1);
        // Two digits at most, and nothing but digits, keep atoi within range; ".07" is accepted as
        // band 7.
        if (band.size() > 2 || band.find_first_not_of("0123456789") != std::string::npos) continue;
        const int b = atoi(band.c_str());
        if (b >= kEqBands) continue;
        *index = b;
        return &p;
    }
    return nullptr;
}

std::string ClosestName(const std::string &name) {
    // No name is longer than this plus a few typos; a longer one gets no hint,
    // which keeps the distance computation small.
    constexpr size_t kLongestHinted = 64;
    if (name.size() > kLongestHinted) return "";
    std::string best;
    // The comparison below is strict, so up to 3 edits give a hint and the earlier table entry
    // wins a tie.
    size_t bestDistance = 4;  // farther than this is no hint
    for (const SetParamInfo &p : params::kSetParams) {
        std::string candidate = p.name;
        std::string probe = name;
        if (p.form0 == Form::Index) {
            // Compare without the band number.
            size_t dot = name.rfind('.');
            if (dot != std::string::npos && name.find_first_not_of("0123456789", dot + 1) == std::string::npos)
                probe = name.substr(0, dot);
        }
        size_t d = EditDistance(probe, candidate);
        if (d < bestDistance) {
            bestDistance = d;
            best = DisplayName(p);
        }
    }
    return best;
}

// Use out only after a true result: an unknown name leaves it untouched, but later failures can
// leave it partly filled.
bool Encode(const std::string &name, const std::vector<Value> &values, Setting *out, std::string *error) {
    int index = -1;
    const SetParamInfo *p = FindByName(name, &index);
    if (p == nullptr) {
        *error = "unknown parameter \"" + Shown(name) + "\"";
        std::string hint = ClosestName(name);
        if (!hint.empty()) *error += " (did you mean " + hint + "?)";
        else *error += " (fxhost params lists every name)";
        return false;
    }
    out->info = p;
    out->name = name;
    out->words.clear();
    out->path.clear();
    out->rawWords = 0;
    switch (p->form0) {
    case Form::None:
        // Commands without a value: the value is ignored, send one zero word.
        if (values.size() > 1 || (values.size() == 1 && values[0].kind == Value::Boolean && !values[0].boolean)) {
            *error = name + ": takes no value";
            return false;
        }
        // The word is sent even though it carries nothing, so such a Setting is not mistaken for
        // one without words. An explicit false is refused above, as the command has no off state
        // to send.
        out->words = {0};
        return true;
    case Form::Name:
        if (values.size() != 1 || values[0].kind != Value::Text || values[0].text.empty()) {
            *error = name + ": expected a file path";
            return false;
        }
        if (values[0].text.size() > params::kMaxNameLength) {
            *error = name + ": path longer than " + std::to_string(params::kMaxNameLength) + " bytes";
            return false;
        }
        out->path = values[0].text;
        return true;
    case Form::Floats:
        *error = name + ": kernel chunks are sent by --stream-kernel";
        return false;
    default: break;
    }
    const int count = WordCount(*p);
    // The band already came with the name, so it is not expected among the values.
    const int given = p->form0 == Form::Index ? count - 1 : count;
    if (static_cast<int>(values.size()) != given) {
        *error = name + ": expected " + std::to_string(given) + (given == 1 ? " value" : " values") + ", got " +
                 std::to_string(values.size());
        return false;
    }
    // Runs separately from w, because the band word uses up no value: band 3 with 1.5 in
    // hundredths gives the words 3 and 150.
    size_t next = 0;
    for (int w = 0; w < count; ++w) {
        if (w == 0 && p->form0 == Form::Index) {
            out->words.push_back(index);
            continue;
        }
        const Form form = p->form0 == Form::Id3 ? Form::Id3 : (w == 0 ? p->form0 : p->form1);
        int32_t word = 0;
        // Bit w marks the word as raw, and CheckRange then leaves it alone.
        if (values[next].kind == Value::RawWord) out->rawWords |= 1u << w;
        if (!EncodeWord(name, form, values[next++], &word, error)) return false;
        out->words.push_back(word);
    }
    return true;
}

bool ParseAssignment(const std::string &text, Setting *out, std::string *error) {
    const size_t eq = text.find('=');
    // Without '=' eq is npos and the whole text becomes the name. That is accepted for commands
    // without a value, while an unknown name goes on to Encode for its message.
    const std::string name = text.substr(0, eq);
    if (name.empty()) {
        *error = "--set needs NAME=VALUE, got \"" + Shown(text) + "\"";
        return false;
    }
    int index = -1;
    const SetParamInfo *p = FindByName(name, &index);
    std::vector<Value> values;
    if (eq != std::string::npos) {
        const std::string rhs = text.substr(eq + 1);
        // A path takes the rest of the text whole, since it may contain commas or further '='
        // signs.
        if (p != nullptr && p->form0 == Form::Name) {
            Value v;
            v.kind = Value::Text;
            v.text = rhs;
            values.push_back(v);
        } else {
            size_t start = 0;
            while (true) {
                // Each comma starts another item, so "1,2" gives two values, while "1," gives an
                // empty second item that ParseNumber rejects.
                const size_t comma = rhs.find(',', start);
                const std::string item = rhs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                Value v;
                bool rawOk = true;
                if (ParseRawWord(item, &v, &rawOk)) {
                    if (!rawOk) {
                        *error = name + ": \"" + Shown(item) + "\": raw: takes a 32-bit integer";
                        return false;
                    }
                } else if (item == "true" || item == "on") {
                    v.kind = Value::Boolean;
                    v.boolean = true;
                } else if (item == "false" || item == "off") {
                    v.kind = Value::Boolean;
                    v.boolean = false;
                } else if (!ParseNumber(item, &v)) {
                    *error = Shown(name) + ": \"" + Shown(item) + "\" is not a number";
                    if (p == nullptr) return Encode(name, {}, out, error);  // report the unknown name first
                    return false;
                }
                values.push_back(v);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    } else if (p != nullptr && p->form0 != Form::None) {
        *error = name + ": missing value (NAME=VALUE)";
        return false;
    }
    return Encode(name, values, out, error);
}

void EffectState::Apply(const Setting &s) {
    // Path settings have no words, so reading words[0] needs this test.
    if (s.info == nullptr || s.words.empty()) return;
    // For the mode, a negative word turns into a large unsigned number and is ignored too: -1
    // becomes 4294967295, and the old mode stays.
    const int32_t v = s.words[0];
    switch (s.info->target) {
    case Target::Mode:
        // The unit takes 0, 1 and 2 only (as unsigned) and ignores the rest.
        if (static_cast<uint32_t>(v) <= 2) mode = v;
        break;
    case Target::ConvolverEnable: convolver = v != 0; break;
    case Target::VheEnable: surround = v != 0; break;
    default: break;
    }
}

int64_t EffectState::Delay(int64_t n) const {
    if (mode != 1 && mode != 2) return 0;  // mode 0 passes audio through untouched
    // The limiter counts in modes 1 and 2 whatever the other stages do. With 4096-frame blocks and
    // n = 480 each float stage adds 3616, so convolver and surround together add 7232 in mode 1;
    // in mode 2 surround adds nothing.
    int64_t delay = kLimiterDelay;
    if (FloatStageRuns()) {
        // Each enabled float stage hands back whole 4096-frame blocks.
        if (convolver) delay += kFloatBlockFrames - n;
        if (mode == 1 && surround) delay += kFloatBlockFrames - n;
    }
    return delay;
}

}  // namespace fxhost
