/*
 * Builds each output in a temporary file and lets it reach its target only at commit. Create picks
 * the kind of output from what the target currently is, callers write through the descriptor, and
 * Commit then renames the finished file into place or copies it to the stream; Discard drops
 * whatever is left. Temporary names that exist while signals can arrive are listed in a
 * process-wide table, which the signal handler walks to unlink them. CheckOutputs compares paths
 * by device and inode instead of by spelling, and LogOutput puts a FILE stream on top of an output
 * and commits it from its destructor.
 */
#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

#include "Session.h"

namespace fxhost {

namespace {

// Hidden temporary files in flight, removed by the signal handler. Fixed
// arrays, as the handler may only call async-signal-safe functions.
constexpr int kSlots = 8;
char gPending[kSlots][PATH_MAX];
volatile sig_atomic_t gPendingUsed[kSlots];

// Signals whose default action ends the program without our say.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// Both callers hold signals off. The name is copied before its flag is set, so a set flag stands
// for a complete path; the size test is strict because the terminating NUL needs a byte too.
void Register(const std::string &path) {
    for (int i = 0; i < kSlots; ++i) {
        if (!gPendingUsed[i] && path.size() < sizeof gPending[i]) {
            memcpy(gPending[i], path.c_str(), path.size() + 1);
            gPendingUsed[i] = 1;
            return;
        }
    }
}

void Unregister(const std::string &path) {
    for (int i = 0; i < kSlots; ++i)
        if (gPendingUsed[i] && path == gPending[i]) gPendingUsed[i] = 0;
}

void OnSignal(int sig) {
    for (int i = 0; i < kSlots; ++i)
        if (gPendingUsed[i]) unlink(gPending[i]);
    // Restoring the default action and raising again makes the program end with the signal's own
    // status. The raised signal stays pending until this handler returns, as a signal is blocked
    // while its handler runs.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Holds every signal off while a temporary name exists without being
// registered, or between linking and renaming.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        // Keeping the previous mask lets holds nest: when CommitUnnamed calls CommitCopy, the
        // inner object saves and restores an already full mask, so signals stay off until the
        // outer one is destroyed.
        sigprocmask(SIG_BLOCK, &all, &before_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

std::string FolderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/b" must give "/", as the plain substring would be empty; "a/b" gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a write to path lands on: symbolic links followed, also a
// dangling last one (the file is created where it points).
bool ResolveLinks(const std::string &path, std::string *resolved, std::string *error) {
    std::string p = path;
    // The limit ends a loop of links. A name that does not exist makes lstat fail and so counts as
    // resolved, which is how new files get through.
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *resolved = p;
            return true;
        }
        char buf[PATH_MAX];
        const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
        if (n <= 0) break;
        const std::string to(buf, static_cast<size_t>(n));
        // A relative link counts from the folder that holds it: /a/l pointing to b/f becomes
        // /a/b/f.
        p = to[0] == '/' ? to : FolderOf(p) + "/" + to;
    }
    *error = path + ": too many levels of symbolic links";
    return false;
}

bool WriteAll(int fd, const char *data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // write may take fewer bytes than asked for, so the next round continues after those
        // taken.
        done += static_cast<size_t>(n);
    }
    return true;
}

// The whole of `from`, read from its start, written to `to`.
bool CopyAll(int from, int to) {
    char buf[1 << 16];
    // Reading at an offset of its own makes the copy independent of the descriptor's position,
    // which the writer has moved and which LogOutput's stream shares through dup.
    for (off_t at = 0;;) {
        const ssize_t n = pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!WriteAll(to, buf, static_cast<size_t>(n))) return false;
        at += n;
    }
}

// An unnamed file in a folder, or -1 where the file system cannot make one
// (or /proc, through which it is named at commit, is missing).
int UnnamedFile(const std::string &folder) {
#ifdef O_TMPFILE
    // O_EXCL is left out because it would forbid linking the file to a name later. The kernel
    // applies the umask to 0666 here, so this path needs no fchmod, and O_RDWR lets CopyAll read
    // the data back.
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (access(self.c_str(), F_OK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
#else
    (void)folder;
    return -1;
#endif
}

// Scratch space for an output that goes to a stream: nothing named is left.
int ScratchFile() {
    const char *tmp = getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    int fd = UnnamedFile(folder);
    if (fd >= 0) return fd;
    std::string pattern = folder + "/fxhost-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // With signals off from creation to unlink, this name needs no slot in the table. Afterwards
    // the open descriptor alone keeps the data alive.
    SignalsHeld held;
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.data());
    return fd;
}

std::string RandomSuffix() {
    static std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
    const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 8; ++i) s += digits[random() % 36];
    return s;
}

}  // namespace

void InstallCleanupHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kEndingSignals) {
        // A signal ignored by whoever started us stays ignored.
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

std::string OneLine(const std::string &text) {
    std::string s = text;
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
    // blanked, which would ruin UTF-8 text.
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return s;
}

// ---- one output ----

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(const std::string &target, std::string *error) {
    Discard();
    target_ = target;
    if (target == "-") {
        kind_ = Kind::Stream;
        resolved_.clear();
    } else {
        struct stat st {};
        // stat follows links, so the checks apply to what a link points at. ENOENT covers a new
        // name and a dangling link alike, and both go on to ResolveLinks.
        if (stat(target.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                *error = target + ": is a folder";
                return false;
            }
            if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
                // Tested without opening, because opening a FIFO for writing can wait for a
                // reader; CopyToStream does the opening.
                if (access(target.c_str(), W_OK) != 0) {
                    *error = "cannot write " + target + ": " + strerror(errno);
                    return false;
                }
                kind_ = Kind::Stream;
                resolved_ = target;
            } else if (!S_ISREG(st.st_mode)) {
                *error = target + ": not a regular file, a character device or a FIFO";
                return false;
            }
        } else if (errno != ENOENT) {
            *error = "cannot write " + target + ": " + strerror(errno);
            return false;
        }
    }
    if (kind_ == Kind::Stream) {
        fd_ = ScratchFile();
        if (fd_ < 0) {
            *error = std::string("cannot create a temporary file: ") + strerror(errno);
            kind_ = Kind::None;
            return false;
        }
        return true;
    }

    if (!ResolveLinks(target, &resolved_, error)) return false;
    const std::string folder = FolderOf(resolved_);
    fd_ = UnnamedFile(folder);
    if (fd_ >= 0) {
        kind_ = Kind::Unnamed;
        return true;
    }
    // The temporary file must be in the target's own folder, as rename works only within one file
    // system.
    std::string pattern = folder + "/." + BaseOf(resolved_) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int mkstempErrno = 0;
    {
        // A signal between creating the file and registering it would leave it behind.
        SignalsHeld held;
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        mkstempErrno = errno;
        if (fd_ >= 0) {
            hidden_ = name.data();
            Register(hidden_);
        }
    }
    if (fd_ < 0) {
        *error = "cannot write into " + folder + ": " + strerror(mkstempErrno);
        return false;
    }
    kind_ = Kind::Hidden;
    // mkstemp makes the file private; the output gets the usual permissions.
    const mode_t mask = umask(0);
    // The umask can be read only by setting it, so it is put back at once. A mask of 022 gives
    // 0666 & ~022 = 0644.
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
    return true;
}

bool OutputFile::CommitUnnamed(std::string *error) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const std::string folder = FolderOf(resolved_);
    SignalsHeld held;
    // linkat cannot replace a name: link under a fresh hidden name, then
    // rename that over the target, with no signal taken in between.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string hidden = folder + "/." + BaseOf(resolved_) + "." + RandomSuffix();
        // The /proc entry is itself a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the
        // open file. A name already taken leads to another suffix, and any other error to the
        // copying fallback.
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return CommitCopy(error);
        }
        if (rename(hidden.c_str(), resolved_.c_str()) != 0) {
            *error = "cannot rename the finished output onto " + target_ + ": " + strerror(errno);
            unlink(hidden.c_str());
            return false;
        }
        return true;
    }
    *error = "cannot write " + target_ + ": no free temporary name";
    return false;
}

bool OutputFile::CommitCopy(std::string *error) {
    // The unnamed file cannot be linked after all: its contents go into a
    // hidden named one, removed on the ending signals, renamed as usual.
    const std::string folder = FolderOf(resolved_);
    std::string pattern = folder + "/." + BaseOf(resolved_) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = -1;
    {
        SignalsHeld held;
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) Register(name.data());
    }
    if (fd < 0) {
        *error = "cannot write into " + folder + ": " + strerror(errno);
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    bool ok = CopyAll(fd_, fd);
    if (ok && fsync(fd) != 0 && errno != EINVAL) ok = false;
    if (!ok) *error = "cannot write " + target_ + ": " + strerror(errno);
    close(fd);
    if (ok && rename(name.data(), resolved_.c_str()) != 0) {
        *error = "cannot rename the finished output onto " + target_ + ": " + strerror(errno);
        ok = false;
    }
    if (!ok) unlink(name.data());
    // Runs on both outcomes to free the slot; after a successful rename the temporary name no
    // longer exists.
    Unregister(name.data());
    return ok;
}

bool OutputFile::CopyToStream(std::string *error) {
    int out = 1;
    if (target_ != "-") {
        out = open(resolved_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (out < 0) {
            *error = "cannot write " + target_ + ": " + strerror(errno);
            return false;
        }
    } else {
        // Text still buffered in stdout has to go out first, because the copy writes to descriptor
        // 1 directly.
        fflush(stdout);
    }
    bool ok = CopyAll(fd_, out);
    const int writeErrno = errno;
    if (out != 1) close(out);
    if (!ok) *error = "cannot write " + target_ + ": " + strerror(writeErrno);
    return ok;
}

// Apart from the "not open" case, each path ends in Discard, so a failed commit cannot be retried:
// a second call finds no descriptor.
bool OutputFile::Commit(std::string *error) {
    if (fd_ < 0) {
        *error = "cannot write " + target_ + ": not open";
        return false;
    }
    bool ok;
    if (kind_ == Kind::Stream) {
        ok = CopyToStream(error);
    } else if (fsync(fd_) != 0 && errno != EINVAL) {
        *error = "cannot write " + target_ + ": " + strerror(errno);
        ok = false;
    } else if (kind_ == Kind::Unnamed) {
        ok = CommitUnnamed(error);
    } else {
        // If this fails, hidden_ stays set and the Discard below removes the file. The fsync above
        // has already pushed the contents to disk, so the name does not move ahead of the data.
        ok = rename(hidden_.c_str(), resolved_.c_str()) == 0;
        if (!ok) *error = "cannot rename the finished output onto " + target_ + ": " + strerror(errno);
        else Unregister(hidden_), hidden_.clear();
    }
    Discard();
    return ok;
}

void OutputFile::Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!hidden_.empty()) {
        // Unlinking comes before unregistering: in the other order, a signal between the two would
        // end the program with the file left behind.
        unlink(hidden_.c_str());
        Unregister(hidden_);
        hidden_.clear();
    }
    kind_ = Kind::None;
}

// ---- outputs against inputs ----

namespace {

// Existing files have an empty name, so a folder itself differs from a new file inside it. Two
// unknown identities do not compare equal.
struct Identity {
    bool known = false;
    bool device = false;  // a character device: reading and writing it never clash
    bool stream = false;  // a FIFO
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // for a name that does not exist yet: the name in the folder (dev, ino)
    bool operator==(const Identity &o) const {
        return known && o.known && dev == o.dev && ino == o.ino && name == o.name;
    }
};

Identity IdentityOf(const std::string &path) {
    Identity id;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        id.known = true;
        id.device = S_ISCHR(st.st_mode);
        id.stream = S_ISFIFO(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    std::string resolved, ignored;
    // A missing file has no inode, so its folder's inode plus the last name part stand in: "out"
    // and "./out" match before either exists.
    if (errno != ENOENT || !ResolveLinks(path, &resolved, &ignored)) return id;
    if (stat(FolderOf(resolved).c_str(), &st) != 0) return id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.name = BaseOf(resolved);
    return id;
}

}  // namespace

bool CheckOutputs(const std::vector<FileRole> &outputs, const std::vector<FileRole> &inputs, std::string *error) {
    std::vector<std::pair<const FileRole *, Identity>> seen;
    const FileRole *toStdout = nullptr;
    for (const FileRole &out : outputs) {
        if (out.path.empty()) continue;
        if (out.path == "-") {
            if (toStdout != nullptr) {
                *error = out.role + " and " + toStdout->role + " both go to standard output";
                return false;
            }
            toStdout = &out;
            continue;
        }
        const Identity id = IdentityOf(out.path);
        if (!id.known || id.device) continue;
        for (const FileRole &in : inputs) {
            if (in.path.empty() || in.path == "-") continue;
            if (IdentityOf(in.path) == id) {
                *error = out.role + " would replace " + in.role + " " + in.path;
                return false;
            }
        }
        // Skipped only after the input test: outputs may share a FIFO, but one that is also an
        // input is refused.
        if (id.stream) continue;
        for (const auto &[other, otherId] : seen) {
            if (otherId == id) {
                *error = out.role + " and " + other->role + " name the same file " + out.path;
                return false;
            }
        }
        seen.emplace_back(&out, id);
    }
    return true;
}

// ---- the library's log ----

LogOutput::~LogOutput() {
    if (stream_ == nullptr) return;
    fflush(stream_);
    // The library writes through stderr, which may still point here.
    if (stderr == stream_) stderr = Err();
    // This closes the duplicate descriptor; out_ still has its own for Commit. Without Keep, out_
    // is dropped by its destructor after this body.
    fclose(stream_);
    stream_ = nullptr;
    std::string error;
    if (keep_ && !out_.Commit(&error)) fprintf(Err(), "fxhost: error: %s\n", error.c_str());
}

bool LogOutput::Create(const std::string &target, std::string *error) {
    if (target.empty()) return true;
    if (!out_.Create(target, error)) return false;
    // The stream gets a duplicate so that fclose and OutputFile each close a descriptor of their
    // own.
    const int fd = dup(out_.fd());
    stream_ = fd >= 0 ? fdopen(fd, "w+") : nullptr;
    if (stream_ == nullptr) {
        if (fd >= 0) close(fd);
        *error = "cannot open the log file " + target + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace fxhost
