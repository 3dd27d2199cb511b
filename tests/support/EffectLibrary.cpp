/*
 * Loads the shared object on first use, binds each test instance to that one client, and turns
 * captured stderr into log lines: a test passes the text from Finish to LogLines.
 */
#include "support/EffectLibrary.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

namespace fxtest {

Library &Library::Get() {
    static Library lib;
    // The static initializer runs once even if threads race to the first Get; a failed load aborts
    // the whole program.
    static const bool loaded = [] {
        std::string error;
        // Load, not Open: reading the descriptor would log into the first
        // test that captures the log.
        if (!lib.client.Load(DQX_LIBRARY_PATH, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            abort();
        }
        lib.handle = lib.client.handle();
        lib.record = lib.client.record();
        return true;
    }();
    (void)loaded;
    return lib;
}

Instance::Instance() : dqxclient::Instance(Library::Get().client) {
    std::string error;
    if (!Create(&error)) ADD_FAILURE() << error;
}

StderrCapture::StderrCapture() {
    // Text buffered earlier must reach the old stderr, not the capture.
    fflush(stderr);
    char name[] = "/tmp/dqx-log-XXXXXX";
    file_ = mkstemp(name);
    // The open descriptor keeps the unlinked file usable until Finish closes it.
    unlink(name);
    saved_ = dup(2);
    dup2(file_, 2);
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
    // A repeated call, such as the destructor's after an explicit Finish, returns empty.
    if (saved_ < 0) return {};
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::string text;
    // Descriptor 2 shared this file offset, so writing left it at the end.
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(file_);
    file_ = -1;
    return text;
}

std::vector<std::string> LogLines(const std::string &captured) {
    std::vector<std::string> lines;
    std::istringstream in(captured);
    std::string line;
    const std::string prefix = "I/Quonix_v2: ";
    // The prefix must start the line; other stderr output is dropped.
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    return lines;
}

}  // namespace fxtest
