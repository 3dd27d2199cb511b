/*
 * Turns a small JSON file into a preset: a name, a description and a list of encoded settings.
 * LoadPreset reads the whole text under a size limit, Reader parses it by recursive descent into a
 * tree of Node, and ToValue and Encode turn each member of "settings" into a Setting. The parser's
 * position and line number move forward together, which is how syntax errors and later complaints
 * about a value can both name a line. The first error ends the load, with its text in *error.
 */
#include "Preset.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace fxhost {

namespace {

// Presets are small; these bounds keep a hostile file from costing more
// than a moment or the stack.
constexpr size_t kMaxPresetBytes = 1 << 20;
// The root is depth 0 and a value at depth 32 is still accepted, so 33 brackets may be open at
// once. Each level costs a Value call plus an ObjectValue or ArrayValue call on the stack.
constexpr int kMaxDepth = 32;

// A JSON value that remembers where it was written. Objects keep their keys
// in the order written, each with its line: settings are sent in that order
// and every message names the line.
struct Node {
    // Selects which of the fields below is meaningful; the others keep their defaults.
    enum Type { Null, Bool, Integer, Decimal, String, Array, Object } type = Null;
    bool boolean = false;
    int64_t integer = 0;
    double decimal = 0;
    std::string text;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
    // Runs parallel to members: keyLines[k] is the line of the key of members[k], so both must
    // grow together.
    std::vector<int> keyLines;
    int line = 0;
};

// A strict JSON parser over a string it only refers to, so the text must outlive it. Each parsing
// method starts with at_ on the first character of its construct and leaves it just past the last;
// on false the position is only good for reporting the line.
class Reader {
public:
    explicit Reader(const std::string &text) : text_(text) {}

    // Accepts exactly one value with white space around it. After false, why() has the reason and
    // line() the line reached.
    bool Parse(Node *root) {
        Space();
        if (!Value(root, 0)) return false;
        Space();
        if (at_ < text_.size()) return Fail("unexpected text after the end");
        return true;
    }

    int line() const { return line_; }
    const std::string &why() const { return why_; }

private:
    // Keeps the first reason: an outer method may call Fail again while the calls unwind, and the
    // innermost message is the more exact one. Returning false lets callers write "return
    // Fail(...)".
    bool Fail(const std::string &why) {
        if (why_.empty()) why_ = why;
        return false;
    }

    // The one place that counts lines. That is enough because a raw line break inside a string is
    // refused, so line breaks can only be passed here.
    void Space() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\n') ++line_;
            else if (c != ' ' && c != '\t' && c != '\r') break;
            ++at_;
        }
    }

    // Checks only the word's own characters. In "truex" the word matches, and the caller then
    // fails on the leftover "x".
    bool Literal(const char *word) {
        const std::string w = word;
        if (text_.compare(at_, w.size(), w) != 0) return Fail("unexpected character");
        at_ += w.size();
        return true;
    }

    // Chooses the parser from the first character alone. Inside this class the name Value means
    // this method, not the struct of Params.h.
    bool Value(Node *n, int depth) {
        if (depth > kMaxDepth) return Fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        n->line = line_;
        if (at_ >= text_.size()) return Fail("unexpected end of input");
        const char c = text_[at_];
        if (c == '{') return ObjectValue(n, depth);
        if (c == '[') return ArrayValue(n, depth);
        if (c == '"') {
            n->type = Node::String;
            return StringValue(&n->text);
        }
        if (c == 't' || c == 'f') {
            n->type = Node::Bool;
            n->boolean = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            n->type = Node::Null;
            return Literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9')) return NumberValue(n);
        return Fail("unexpected character");
    }

    bool ObjectValue(Node *n, int depth) {
        n->type = Node::Object;
        ++at_;
        Space();
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return true;
        }
        std::unordered_map<std::string, int> seen;
        while (true) {
            Space();
            if (at_ >= text_.size() || text_[at_] != '"') return Fail(at_ >= text_.size() ? "unexpected end of input" : "expected a quoted key");
            const int keyLine = line_;
            std::string key;
            if (!StringValue(&key)) return false;
            if (auto it = seen.find(key); it != seen.end())
                return Fail("key \"" + Shown(key) + "\" given twice (first at line " + std::to_string(it->second) + ")");
            seen.emplace(key, keyLine);
            Space();
            if (at_ >= text_.size() || text_[at_] != ':') return Fail("expected ':' after a key");
            ++at_;
            Space();
            Node value;
            if (!Value(&value, depth + 1)) return false;
            n->members.emplace_back(std::move(key), std::move(value));
            n->keyLines.push_back(keyLine);
            Space();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                Space();
                // Without this check the loop would still refuse the trailing comma, but with the
                // less helpful "expected a quoted key".
                if (at_ < text_.size() && text_[at_] == '}') return Fail("a ',' before '}'");
                continue;
            }
            if (at_ < text_.size() && text_[at_] == '}') {
                ++at_;
                return true;
            }
            return Fail(at_ >= text_.size() ? "unexpected end of input" : "expected ',' or '}'");
        }
    }

    bool ArrayValue(Node *n, int depth) {
        n->type = Node::Array;
        ++at_;
        Space();
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            return true;
        }
        while (true) {
            Space();
            Node item;
            if (!Value(&item, depth + 1)) return false;
            n->items.push_back(std::move(item));
            Space();
            if (at_ < text_.size() && text_[at_] == ',') {
                // A trailing comma needs no check of its own here: the next Value call meets ']'
                // and fails with "unexpected character".
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == ']') {
                ++at_;
                return true;
            }
            return Fail(at_ >= text_.size() ? "unexpected end of input" : "expected ',' or ']'");
        }
    }

    static int Hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool Hex4(uint32_t *u) {
        if (at_ + 4 > text_.size()) return Fail("a \\u escape needs four hex digits");
        *u = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = Hex(text_[at_ + i]);
            if (h < 0) return Fail("a \\u escape needs four hex digits");
            *u = *u * 16 + static_cast<uint32_t>(h);
        }
        at_ += 4;
        return true;
    }

    // Appends one code point in one to four bytes: six bits go in each trailing byte, the rest in
    // the lead byte. U+00E9 becomes C3 A9. Callers must have ruled out surrogates.
    static void Utf8(uint32_t u, std::string *out) {
        if (u < 0x80) {
            out->push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (u >> 6)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (u >> 12)));
            out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (u >> 18)));
            out->push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }

    bool StringValue(std::string *out) {
        ++at_;  // the opening quote
        while (true) {
            if (at_ >= text_.size()) return Fail("a string is not closed");
            const char c = text_[at_++];
            if (c == '"') return true;
            // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
            // negative there and be refused as control characters. As it is, they are copied
            // through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) return Fail("a control character inside a string");
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (at_ >= text_.size()) return Fail("a string is not closed");
            const char e = text_[at_++];
            switch (e) {
            case '"': out->push_back('"'); break;
            case '\\': out->push_back('\\'); break;
            case '/': out->push_back('/'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u': {
                uint32_t u = 0;
                if (!Hex4(&u)) return false;
                // A code point above U+FFFF is written as two escapes, high half first. For D83D
                // DE00 the sum below is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Either half
                // without its partner is an error.
                if (u >= 0xD800 && u < 0xDC00) {
                    uint32_t low = 0;
                    if (text_.compare(at_, 2, "\\u") != 0) return Fail("a lone surrogate in a \\u escape");
                    at_ += 2;
                    if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return Fail("a lone surrogate in a \\u escape");
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                } else if (u >= 0xDC00 && u < 0xE000) {
                    return Fail("a lone surrogate in a \\u escape");
                }
                // LoadPreset looks for raw NUL bytes only, so one written as an escape has to be
                // caught here.
                if (u == 0) return Fail("a NUL character in a string");
                Utf8(u, out);
                break;
            }
            default: return Fail("an unknown escape in a string");
            }
        }
    }

    bool NumberValue(Node *n) {
        const size_t start = at_;
        auto digits = [&] {
            const size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            return at_ > from;
        };
        if (text_[at_] == '-') ++at_;
        // A leading zero is the whole integer part, as JSON demands. In "01" the number ends after
        // the 0, and the caller then fails on the 1.
        if (at_ < text_.size() && text_[at_] == '0') ++at_;
        else if (!digits()) return Fail("a malformed number");
        bool integral = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            integral = false;
            if (!digits()) return Fail("a malformed number");
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            integral = false;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return Fail("a malformed number");
        }
        // The grammar was checked above, so the conversions below get a terminated copy holding
        // just the number.
        const std::string number = text_.substr(start, at_ - start);
        errno = 0;
        if (integral) {
            // Beyond 64 bits strtoll sets errno, and the number falls through to be read as a
            // Decimal: 9223372036854775808 is kept that way, rounded to a double.
            const long long v = strtoll(number.c_str(), nullptr, 10);
            if (errno == 0) {
                n->type = Node::Integer;
                n->integer = v;
                return true;
            }
        }
        errno = 0;
        const double d = strtod(number.c_str(), nullptr);
        // Only overflow is refused, such as 1e400. A number too small for a double, such as
        // 1e-400, is finite and passes.
        if (!std::isfinite(d)) return Fail("the number " + Shown(number) + " is too large");
        n->type = Node::Decimal;
        n->decimal = d;
        return true;
    }

    const std::string &text_;
    size_t at_ = 0;
    int line_ = 1;
    std::string why_;
};

std::string Where(const std::string &file, int line) {
    return line > 0 ? file + ":" + std::to_string(line) : file;
}

// False for null, arrays and objects, which cannot be a single value, and for a string that starts
// with "raw:" but has no valid number after it. Any other string is plain text.
bool ToValue(const Node &j, Value *v) {
    switch (j.type) {
    case Node::Bool:
        v->kind = Value::Boolean;
        v->boolean = j.boolean;
        return true;
    case Node::Integer:
        v->kind = Value::Integer;
        v->integer = j.integer;
        return true;
    case Node::Decimal:
        v->kind = Value::Decimal;
        v->decimal = j.decimal;
        return true;
    case Node::String: {
        bool ok = true;
        if (ParseRawWord(j.text, v, &ok)) return ok;
        v->kind = Value::Text;
        v->text = j.text;
        return true;
    }
    default: return false;
    }
}

// "a/b.json" gives "a", "b.json" gives ".", and "/b.json" gives "/", where the slash itself has to
// be kept.
std::string Folder(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// Fills *out as it goes: settings are appended to whatever it holds, and a failure leaves the
// earlier ones in place. Use *out only after true.
bool LoadPreset(const std::string &path, Preset *out, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot open preset";
        return false;
    }
    std::string text;
    {
        std::vector<char> chunk(65536);
        // The last, short read fails at end of file yet still delivers bytes, hence the test of
        // gcount(). The size is checked after each chunk, so an endless input stops at most one
        // chunk past the limit.
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
            text.append(chunk.data(), static_cast<size_t>(in.gcount()));
            if (text.size() > kMaxPresetBytes) {
                *error = path + ": larger than " + std::to_string(kMaxPresetBytes >> 10) + " KiB; not a preset";
                return false;
            }
        }
        // End of file also ends the loop, but only a real read error sets bad().
        if (in.bad()) {
            *error = path + ": cannot read preset";
            return false;
        }
    }
    out->file = path;
    if (const size_t nul = text.find('\0'); nul != std::string::npos) {
        int line = 1;
        for (size_t i = 0; i < nul; ++i) line += text[i] == '\n';
        *error = Where(path, line) + ": a NUL byte; a preset is JSON text";
        return false;
    }

    Node root;
    Reader reader(text);
    if (!reader.Parse(&root)) {
        *error = Where(path, reader.line()) + ": malformed JSON: " + reader.why();
        return false;
    }
    if (root.type != Node::Object) {
        *error = path + ":1: a preset is a JSON object with \"settings\"";
        return false;
    }
    // Points into root, which must stay alive and unchanged until the last setting is encoded.
    const Node *settings = nullptr;
    int settingsLine = 0;
    for (size_t k = 0; k < root.members.size(); ++k) {
        const std::string &key = root.members[k].first;
        const Node &value = root.members[k].second;
        const std::string where = Where(path, root.keyLines[k]);
        if (key == "name" || key == "description") {
            if (value.type != Node::String) {
                *error = where + ": " + key + ": expected a string";
                return false;
            }
            (key == "name" ? out->name : out->description) = value.text;
        } else if (key == "settings") {
            settings = &value;
            settingsLine = root.keyLines[k];
        } else {
            *error = where + ": " + Shown(key) + ": unknown key (a preset has \"name\", \"description\" and \"settings\")";
            return false;
        }
    }
    // The line is 0 when the key is absent, so the message names only the file; a "settings" of
    // the wrong type is reported at its key.
    if (settings == nullptr || settings->type != Node::Object) {
        *error = Where(path, settings == nullptr ? 0 : settingsLine) + ": a preset needs a \"settings\" object";
        return false;
    }
    for (size_t k = 0; k < settings->members.size(); ++k) {
        const std::string &name = settings->members[k].first;
        const Node &j = settings->members[k].second;
        const std::string where = Where(path, settings->keyLines[k]);
        std::vector<Value> values;
        bool ok = true;
        if (j.type == Node::Array) {
            for (const Node &item : j.items) {
                Value v;
                // After the first bad item the rest are no longer converted, and the whole setting
                // is refused below.
                ok = ok && ToValue(item, &v);
                values.push_back(v);
            }
        } else if (j.type != Node::Null) {
            Value v;
            ok = ToValue(j, &v);
            values.push_back(v);
        }
        if (!ok) {
            *error = where + ": " + Shown(name) +
                     ": expected a number, true/false, a string, \"raw:N\" or an array of them";
            return false;
        }
        // A null or an empty array arrives here as an empty list of values, and Encode decides
        // whether the name allows that.
        Setting s;
        std::string why;
        if (!Encode(name, values, &s, &why)) {
            *error = where + ": " + why;
            return false;
        }
        s.where = where;
        // A relative path is taken from the preset's own folder, not the working directory:
        // "ir/a.wav" in "/p/x.json" becomes "/p/ir/a.wav". An empty path stays empty. Joining
        // makes the path longer than the one Encode was given, so the length is checked here.
        if (s.info->form0 == params::Form::Name && !s.path.empty() && s.path[0] != '/') {
            s.path = Folder(path) + "/" + s.path;
            if (s.path.size() > params::kMaxNameLength) {
                *error = where + ": " + name + ": path longer than " + std::to_string(params::kMaxNameLength) + " bytes";
                return false;
            }
        }
        out->settings.push_back(std::move(s));
    }
    return true;
}

}  // namespace fxhost
