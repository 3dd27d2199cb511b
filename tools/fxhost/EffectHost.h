// Drives the effect library the way the Android framework does, through the
// framework-side client: dlopen, the AELI record, the descriptor, one instance
// and its interface table. Nothing here links the library's code.
#pragma once

#include <string>

#include "client/EffectClient.h"

namespace fxhost {

// The client's library, with the host's hint when the file is missing.
class EffectLibrary : public dqxclient::Library {
public:
    bool Open(const std::string &path, std::string *error);
};

using EffectInstance = dqxclient::Instance;

// Where the library is looked for: the option, then $DQX_LIBRARY, then the
// build tree beside this program.
std::string DefaultLibraryPath();

// The build tree's top folder relative to the running program's folder, where
// the library is built; each program that links this defines it.
extern const char kLibraryRelDir[];

}  // namespace fxhost
