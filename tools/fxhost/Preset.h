// Presets: JSON files of parameter names and values.
//
//   {
//     "name": "Balanced headphones",
//     "description": "...",
//     "settings": { "mode": 1, "headphone.eq.enable": true, "headphone.eq.band.0": 2.5 }
//   }
//
// Settings are sent in the order they are written. Numbers are in the
// module's unit however they are written (6 and 6.0 are the same); the
// protocol's own word is written as the string "raw:N". Flags take
// true/false; two-value parameters take an array; a kernel path is relative
// to the preset's folder. A key given twice, a NUL byte or a number too large
// for a double is refused with its line.
#pragma once

#include <string>
#include <vector>

#include "Params.h"

namespace fxhost {

struct Preset {
    std::string file;
    std::string name;
    std::string description;
    std::vector<Setting> settings;
};

// Reads and checks the whole preset; false with "FILE:LINE: ..." in *error.
bool LoadPreset(const std::string &path, Preset *out, std::string *error);

}  // namespace fxhost
