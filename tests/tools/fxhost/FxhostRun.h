// Runs the fxhost program as a subprocess and makes the sound files it reads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fxhosttest {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A fresh folder per test, removed afterwards.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // fxhost with these arguments; env entries are "NAME=VALUE" added to the environment.
    RunResult Run(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
    // child() in a child process with its standard output and error captured;
    // its result is the exit code.
    RunResult RunChild(const std::function<int()> &child);
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    // Files in the folder, hidden ones included.
    std::vector<std::string> Files() const;
    void WriteText(const std::string &name, const std::string &text);

    std::string dir_;
};

std::string ProgramPath();
std::string SourceDir();
// The whole file, empty when it cannot be read.
std::string ReadFile(const std::string &path);

void WriteWav(const std::string &path, int rate, int channels, const std::vector<short> &samples, int format = 0);
void WriteFloatWav(const std::string &path, int rate, int channels, const std::vector<float> &samples);
// Returns false when the file cannot be read.
bool ReadWav(const std::string &path, int *rate, int *channels, std::vector<short> *samples);
std::string FileDigest(const std::string &path);

}  // namespace fxhosttest
