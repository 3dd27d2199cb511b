/*
 * Turns a preset file into a checked list of encoded settings. The text is read whole and kept
 * beside the parsed JSON, because error messages need it to find line numbers. Top-level keys are
 * checked first; then each entry of "settings" goes through ToValue into Value objects and through
 * Encode into a Setting, appended in written order. The first problem ends the load with a
 * message, and what was already stored in the output stays there.
 */
#include "Preset.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace fxhost {

namespace {

using Json = nlohmann::ordered_json;

int LineOfOffset(const std::string &text, size_t offset) {
    int line = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n') ++line;
    return line;
}

// The line where a key is written; nlohmann keeps no positions, so look for
// the quoted key followed by its colon. 0 when not found.
int LineOfKey(const std::string &text, const std::string &key) {
    const std::string quoted = "\"" + key + "\"";
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
        size_t after = at + quoted.size();
        while (after < text.size() && isspace(static_cast<unsigned char>(text[after]))) ++after;
        // The colon tells a key from a string value with the same text: in {"a": "name", "name":
        // "x"} the first "name" is followed by a comma, so the search moves on to the second.
        if (after < text.size() && text[after] == ':') return LineOfOffset(text, at);
    }
    return 0;
}

std::string Where(const std::string &file, int line) {
    return line > 0 ? file + ":" + std::to_string(line) : file;
}

// Unsigned is tested before integer because nlohmann's is_number_integer is also true for unsigned
// numbers. So 5 takes the unsigned branch, -5 the integer one and 5.0 becomes a Decimal. Null,
// objects and nested arrays are refused, with *v left as it was.
bool ToValue(const Json &j, Value *v) {
    if (j.is_boolean()) {
        v->kind = Value::Boolean;
        v->boolean = j.get<bool>();
    } else if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        v->kind = Value::Integer;
        // Clamps instead of wrapping to a negative number: 9223372036854775808 becomes
        // 9223372036854775807.
        v->integer = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    } else if (j.is_number_integer()) {
        v->kind = Value::Integer;
        v->integer = j.get<int64_t>();
    } else if (j.is_number_float()) {
        v->kind = Value::Decimal;
        v->decimal = j.get<double>();
    } else if (j.is_string()) {
        v->kind = Value::Text;
        v->text = j.get<std::string>();
    } else {
        return false;
    }
    return true;
}

// "a/b.json" gives "a", "b.json" gives ".", and "/b.json" keeps its slash and gives "/", since an
// empty result would lose the root.
std::string Folder(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

bool LoadPreset(const std::string &path, Preset *out, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot open preset";
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    out->file = path;

    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::parse_error &e) {
        // Keep nlohmann's description, but in our file:line form.
        std::string what = e.what();
        // nlohmann puts its own line and column ahead of the description; the text after "column
        // N: " is kept. If that pattern is absent, the whole message is used.
        size_t col = what.find("column ");
        size_t colon = col == std::string::npos ? std::string::npos : what.find(": ", col);
        std::string why = colon == std::string::npos ? what : what.substr(colon + 2);
        *error = Where(path, LineOfOffset(text, e.byte > 0 ? e.byte - 1 : 0)) + ": malformed JSON: " + why;
        return false;
    }
    if (!root.is_object()) {
        *error = path + ":1: a preset is a JSON object with \"settings\"";
        return false;
    }
    // A misspelt top-level key is an error here, not silently ignored, and it is reported before
    // any setting is encoded.
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string &key = it.key();
        if (key == "name" || key == "description") {
            if (!it.value().is_string()) {
                *error = Where(path, LineOfKey(text, key)) + ": " + key + ": expected a string";
                return false;
            }
            (key == "name" ? out->name : out->description) = it.value().get<std::string>();
        } else if (key != "settings") {
            *error = Where(path, LineOfKey(text, key)) + ": " + key +
                     ": unknown key (a preset has \"name\", \"description\" and \"settings\")";
            return false;
        }
    }
    auto settings = root.find("settings");
    if (settings == root.end() || !settings->is_object()) {
        *error = path + ": a preset needs a \"settings\" object";
        return false;
    }
    for (auto it = settings->begin(); it != settings->end(); ++it) {
        const std::string &name = it.key();
        const std::string where = Where(path, LineOfKey(text, name));
        std::vector<Value> values;
        const Json &j = it.value();
        bool ok = true;
        // A scalar becomes a one-element list and [1, 2] a two-element one. Null and [] both leave
        // the list empty, so Encode decides whether the parameter may go without a value.
        if (j.is_array()) {
            for (const Json &item : j) {
                Value v;
                // After the first bad item ToValue is no longer called; the default values still
                // pushed are never used, because the check below returns.
                ok = ok && ToValue(item, &v);
                values.push_back(v);
            }
        } else if (!j.is_null()) {
            Value v;
            ok = ToValue(j, &v);
            values.push_back(v);
        }
        if (!ok) {
            *error = where + ": " + name + ": expected a number, true/false, a string or an array of numbers";
            return false;
        }
        Setting s;
        std::string why;
        if (!Encode(name, values, &s, &why)) {
            *error = where + ": " + why;
            return false;
        }
        if (s.info->form0 == params::Form::Name && !s.path.empty() && s.path[0] != '/') {
            s.path = Folder(path) + "/" + s.path;
            // Joining the folder makes the path longer, so the limit is tested on the joined
            // result: "k/room.wav" in "presets/a.json" is measured as "presets/k/room.wav".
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
