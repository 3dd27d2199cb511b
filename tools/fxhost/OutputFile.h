// Every file a command writes goes through here, so that every output gets the
// same care: it never replaces anything the command reads, it appears only
// when complete, and what the name points at is respected.
//
//  - "-" is standard output; a character device (/dev/null, a terminal) or a
//    FIFO is written straight, once the output is complete.
//  - A regular file, or a name that does not exist yet, is written to an
//    unnamed temporary file in its folder (the folder of a symbolic link's
//    target: the target is replaced and the link kept) that takes the name at
//    commit. Where the file system has no unnamed files, a hidden temporary
//    file is used and removed on the signals that end the program.
//  - Anything else (a folder, a socket, a block device) is refused.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace fxhost {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // drops the output unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    bool Create(const std::string &target, std::string *error);
    // The file being written: always a seekable regular file.
    int fd() const { return fd_; }
    const std::string &target() const { return target_; }
    // True for standard output, a character device or a FIFO.
    bool stream() const { return kind_ == Kind::Stream; }
    // Gives the finished file its name (or copies it to the stream).
    bool Commit(std::string *error);
    void Discard();

private:
    enum class Kind { None, Unnamed, Hidden, Stream };
    bool CommitUnnamed(std::string *error);
    bool CommitCopy(std::string *error);
    bool CopyToStream(std::string *error);

    Kind kind_ = Kind::None;
    std::string target_;    // as given, for messages
    std::string resolved_;  // the name that is replaced: links followed
    std::string hidden_;    // the hidden temporary file's name (Kind::Hidden)
    int fd_ = -1;
};

// A file a command reads or writes, with the role it plays in messages
// ("the input", "the kernel", "--data", ...).
struct FileRole {
    std::string role;
    std::string path;
};

// Refuses an output that is the same file as an input (through symbolic or
// hard links), two outputs that would replace the same file, and two outputs
// to standard output. Empty paths are skipped.
bool CheckOutputs(const std::vector<FileRole> &outputs, const std::vector<FileRole> &inputs, std::string *error);

// The library's log lines as an output of the command: written as they come
// and given the file's name when the command ends, whatever its outcome.
class LogOutput {
public:
    LogOutput() = default;
    ~LogOutput();  // commits when Keep() was called
    LogOutput(const LogOutput &) = delete;
    LogOutput &operator=(const LogOutput &) = delete;

    // Opens the temporary log; nullptr stream with an empty target.
    bool Create(const std::string &target, std::string *error);
    FILE *stream() const { return stream_; }
    // Called once the log passed CheckOutputs: it may take its name.
    void Keep() { keep_ = true; }

private:
    OutputFile out_;
    FILE *stream_ = nullptr;
    bool keep_ = false;
};

// Removes pending hidden temporary files on the signals that end the program.
void InstallCleanupHandlers();

// Control characters replaced by spaces: text that goes into a plot or a
// message on one line.
std::string OneLine(const std::string &text);

}  // namespace fxhost
