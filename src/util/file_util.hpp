#ifndef KELVARO_UTIL_FILE_UTIL_HPP
#define KELVARO_UTIL_FILE_UTIL_HPP

// File-system helpers. Paths are byte strings separated by '/'. None of these
// throws for a missing or unreadable file: failures come back as false or an
// empty string.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaro {
namespace util {

// Creates the directory and any missing parents ('/' or, failing that, '\\'
// separates them). True when the directory exists on return.
bool createDirectories(const std::string &path);

bool isDirectory(const std::string &path);

// What a path names, found without opening it: asking never blocks, also for
// a FIFO nobody writes to.
enum class PathKind { missing, regularFile, directory, other };
PathKind pathKind(const std::string &path);
// "folder", "FIFO", "device", "socket" or "special file": for messages about
// a path that is not a regular file.
const char *specialFileKindName(const std::string &path);

// True when the path names a regular file that opens for reading. Folders,
// FIFOs and devices do not count and are never opened (opening a FIFO waits
// for a writer).
bool fileReadable(const std::string &path);

// The path itself when readable, else the first readable file of the same name
// in up to `levels` parent folders of it; empty when none is found.
std::string findFileUpwards(const std::string &path, std::uint64_t levels);

// directory (one trailing '/' dropped) + "/" + name; just the name when the
// directory is empty, so a relative name never turns into a root path.
std::string joinPath(const std::string &directory, const std::string &name);

// Drops one trailing '/'.
std::string stripTrailingSlash(const std::string &path);

// The text after the last '.', empty when there is none.
std::string splitExtension(const std::string &fileName);

// The whole file, or an empty string when it is not a regular file or does not
// open.
std::string readFile(const std::string &path);

// Where to write the new content of `path` so that a failed write never
// leaves a truncated file there: a name next to it, new on every call
// ("<path>.<pid>-<n>.partial"), when `path` is a regular file or does not
// exist yet, else (a device, a directory) `path` itself. A symbolic link to
// a regular file is written through: the staging name is beside the file it
// names, which the commit replaces, and the link stays. Staging files of
// the same file left by a writer that is no longer alive (killed while it
// wrote) and unchanged for ten minutes are removed.
std::string stagingPath(const std::string &path);
// stagingPath of each of `paths` (the files of one save), reading each
// folder once for the leftovers of all of them.
std::vector<std::string> stagingPaths(const std::vector<std::string> &paths);
// A new staging name beside `file` ("<file>.<pid>-<n>.partial"), without
// looking for leftovers: for a probe that a folder takes new files.
std::string freshStagingName(const std::string &file);
// The file a write of `path` replaces: for a symbolic link to a regular
// file the file it names (the link stays and the file gets the content),
// else `path` itself.
std::string writtenFile(const std::string &path);
// Puts a file written at `staging` in place of `path` (nothing when they are
// the same); false when the rename failed.
bool commitStagedFile(const std::string &staging, const std::string &path);
// The folder whose lock (FileLock) keeps writers of `path` from putting their
// files in place at once: that of the file a write of `path` replaces (for
// a symbolic link, the file it names), so that writers through different
// links to one file wait for each other. "." for a name without folder.
std::string writeLockFolder(const std::string &path);
// Removes a staged file that will not be committed.
void discardStagedFile(const std::string &staging, const std::string &path);

// Writes `text` to `path` as a whole: under a staging name, renamed into
// place when written; false (and `path` as it was) when anything failed,
// also for a path holding a NUL byte, which would name another file, and for
// a FIFO that no process reads (a FIFO with a reader gets the text).
bool writeStagedText(const std::string &path, const std::string &text);

struct StagedFile {
    std::string staging;
    std::string path;
};
// Puts several staged files in place, in the order given, as one set: when
// a rename fails, the files already put in place get their former content
// back (or are removed when the set brought them), and every staged file is
// removed, so that no file of the set sits beside former ones of another.
// The position of the file that failed, or files.size() when all went well.
std::size_t commitStagedFiles(const std::vector<StagedFile> &files);

// The path for a message: control bytes (a NUL, which ends the path for
// the system, a line break) as \xNN, everything else as it is.
std::string printablePath(const std::string &path);

// An exclusive advisory lock (flock) on a folder or a file, held while this
// object lives, also against other processes. A file is created when
// missing; it is opened without blocking, so a FIFO in its place does not
// hold the caller. Waiting: blocks until the lock is free, and serializes
// waiting holders within this process too, also when the path does not
// open; a lock another program keeps for over kFileLockWaitSeconds is not
// waited for longer: the caller goes on without it, after a warning. Not waiting: busy() tells that another holder
// has it.
constexpr int kFileLockWaitSeconds = 5;
class FileLock {
public:
    FileLock(const std::string &path, bool wait);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool busy() const { return busy_; }

private:
    std::unique_lock<std::mutex> local;
    int fd = -1;
    bool busy_ = false;
};

// Opening a FIFO for writing waits until a process opens it for reading:
// a save to one that nobody reads would never return. Made before such an
// open of `path`: for a FIFO without reader noReader() is true (do not
// open it); for one with a reader the write end is held open while this
// object lives, so that the reader does not see the data end before the
// writer has opened it. Nothing for any other path.
class FifoWriteGuard {
public:
    explicit FifoWriteGuard(const std::string &path);
    ~FifoWriteGuard();
    FifoWriteGuard(const FifoWriteGuard &) = delete;
    FifoWriteGuard &operator=(const FifoWriteGuard &) = delete;
    bool noReader() const { return noReader_; }

private:
    int held = -1;
    bool noReader_ = false;
};

} // namespace util
} // namespace kelvaro

#endif
