// Test helpers that drive the built shared object the way the framework does,
// through the framework-side client (client/EffectClient.h), and capture what
// the library logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/EffectClient.h"
#include "platform/EffectApi.h"

namespace fxtest {

// The shared object, opened once per test program through the client and
// left loaded, as the framework leaves it.
struct Library {
    void *handle = nullptr;
    audio_effect_library_t *record = nullptr;
    dqxclient::Library client;
    static Library &Get();
};

using dqxclient::ChunkRecord;
using dqxclient::MakeConfig;
using dqxclient::NameRecord;
using dqxclient::ParamRecord;

// One effect instance created through the library record; a failed creation
// fails the test.
class Instance : public dqxclient::Instance {
public:
    Instance();
};

// Diverts stderr (where the library logs) into a temporary file.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string Finish();  // restores stderr and returns what was written

private:
    int saved_ = -1;
    int file_ = -1;
};

// The log lines of the library, without the "I/Quonix_v2: " prefix.
std::vector<std::string> LogLines(const std::string &captured);

}  // namespace fxtest
