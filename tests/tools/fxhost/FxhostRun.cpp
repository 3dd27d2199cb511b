/*
 * Gives a test its own temporary folder, runs the program or a function in a forked child, and
 * reads and writes sound files through libsndfile. SetUp fills dir_, and Path, WriteText, Files
 * and RunChild build on it, so it has to come first. Run passes an execv to RunChild, which
 * captures the child's output in two hidden files in that folder and returns it as a RunResult.
 */
#include "FxhostRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sndfile.h>

namespace fxhosttest {

std::string ProgramPath() {
#ifdef FXHOST_PROGRAM
    return FXHOST_PROGRAM;
#else
    return std::string(DQX_BINARY_DIR) + "/tools/fxhost/fxhost";
#endif
}

std::string SourceDir() { return DQX_SOURCE_DIR; }

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void HostTest::SetUp() {
#ifndef FXHOST_PROGRAM
    GTEST_SKIP() << "fxhost is not part of this build (DQX_BUILD_TOOLS=OFF)";
#endif
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array,
    // not a string literal.
    char pattern[] = "/tmp/fxhost-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(access(ProgramPath().c_str(), X_OK), 0) << "fxhost not built at " << ProgramPath();
}

void HostTest::TearDown() {
    // dir_ stays empty when SetUp skipped the test or mkdtemp failed; there is no folder to remove
    // then.
    if (dir_.empty()) return;
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
}

void HostTest::WriteText(const std::string &name, const std::string &text) {
    std::ofstream out(Path(name), std::ios::binary);
    out << text;
}

std::vector<std::string> HostTest::Files() const {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir_.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

RunResult HostTest::RunChild(const std::function<int()> &child) {
    const std::string outPath = dir_ + "/.stdout", errPath = dir_ + "/.stderr";
    // Text still buffered here would be copied by fork and flushed again by the child, ending up
    // in the captured output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        const int rc = child();
        fflush(nullptr);
        // _exit keeps the child from running the test program's exit handlers. It does not flush
        // stdio, hence the fflush before it.
        _exit(rc);
    }
    RunResult r;
    int status = 0;
    // A child killed by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
    // When fork or waitpid fails, exitCode stays -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    // Removed so that Files() counts just what the test and the program left.
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return r;
}

RunResult HostTest::Run(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    return RunChild([&] {
        // putenv keeps the pointer it is given, so each entry needs a copy that outlives the loop;
        // this changes the child's environment, not the test's.
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        std::vector<char *> argv;
        const std::string program = ProgramPath();
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; 127 is what a shell returns for a command it cannot find.
        return 127;
    });
}

void WriteWav(const std::string &path, int rate, int channels, const std::vector<short> &samples, int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format != 0 ? format : (SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // libsndfile counts frames here: 4000 samples in 2 channels are 2000 frames.
    sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

void WriteFloatWav(const std::string &path, int rate, int channels, const std::vector<float> &samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

bool ReadWav(const std::string &path, int *rate, int *channels, std::vector<short> *samples) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return false;
    *rate = info.samplerate;
    *channels = info.channels;
    samples->assign(static_cast<size_t>(info.frames) * info.channels, 0);
    sf_readf_short(f, samples->data(), info.frames);
    sf_close(f);
    // Samples of another format are converted and stored too, but the result is true only for a
    // 16-bit PCM WAV.
    return (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
}

std::string FileDigest(const std::string &path) {
    // Contents and size are enough to see that a file was not touched.
    std::string data = ReadFile(path);
    uint64_t h = 1469598103934665603ull;
    // The product wraps modulo 2^64, and each step depends on the one before, so the order of the
    // bytes counts as well.
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
    return std::to_string(data.size()) + ":" + std::to_string(h);
}

}  // namespace fxhosttest
