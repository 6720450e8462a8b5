#include "util/file_util.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <fstream>
#include <iterator>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "util/error.hpp"

namespace kelvaro {
namespace util {
namespace {

// Outcome of one mkdir attempt: an entry that already exists counts as success
// only when it is a directory. Used for the retry too, so that a directory
// made meanwhile (by a trailing-'/' spelling of the same path or by another
// thread) is not reported as a failure.
enum class MakeResult { ok, parentMissing, failed };

MakeResult makeDirectory(const std::string &path) {
    if (::mkdir(path.c_str(), 0777) == 0) return MakeResult::ok;
    if (errno == EEXIST) return isDirectory(path) ? MakeResult::ok : MakeResult::failed;
    if (errno == ENOENT) return MakeResult::parentMissing;
    return MakeResult::failed;
}

// A staging file left by a writer that died is removed by a later save of
// the same file, once it has not changed for this long: a process of
// another host or container sharing the folder has a pid that is not alive
// here, yet may still be writing.
constexpr std::time_t kStaleStagingSeconds = 600;

// The pid of `name` when it is exactly "<base>.<pid>-<n>.partial", else 0.
pid_t stagingFilePid(const std::string &name, const std::string &base) {
    const std::string suffix = ".partial";
    if (name.size() <= base.size() + 1 + suffix.size() || name.compare(0, base.size(), base) != 0
        || name[base.size()] != '.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return 0;
    }
    const std::string middle = name.substr(base.size() + 1, name.size() - base.size() - 1 - suffix.size());
    const std::size_t dash = middle.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == middle.size() || dash > 9) return 0;
    for (std::size_t i = 0; i < middle.size(); ++i) {
        if (i != dash && (middle[i] < '0' || middle[i] > '9')) return 0;
    }
    const long pid = std::strtol(middle.substr(0, dash).c_str(), nullptr, 10);
    return pid > 0 ? pid_t(pid) : 0;
}

std::string folderOf(const std::string &file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
}

std::string baseOf(const std::string &file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Removes the staging files of the files `bases` of `folder` (see
// stagingPath) whose writer is no longer alive here and that have not
// changed for kStaleStagingSeconds. One listing of the folder for all of
// them: a folder of many files takes a while to read.
void removeStaleStagingFiles(const std::string &folder, const std::vector<std::string> &bases) {
    DIR *listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> stale;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        pid_t pid = 0;
        for (const std::string &base : bases) {
            if (!base.empty() && (pid = stagingFilePid(name, base)) != 0) break;
        }
        if (pid == 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        const std::string candidate = folder + "/" + name;
        struct stat info;
        if (::lstat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (now - info.st_mtime < kStaleStagingSeconds) continue;
        stale.push_back(candidate);
    }
    ::closedir(listing);
    for (const std::string &path : stale) std::remove(path.c_str());
}

} // namespace

bool createDirectories(const std::string &path) {
    const MakeResult first = makeDirectory(path);
    if (first == MakeResult::ok) return true;
    if (first == MakeResult::failed) return false;

    std::size_t separator = path.rfind('/');
    if (separator == std::string::npos) separator = path.rfind('\\');
    if (separator == std::string::npos) return false;
    if (!createDirectories(path.substr(0, separator))) return false;
    return makeDirectory(path) == MakeResult::ok;
}

bool isDirectory(const std::string &path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode);
}

PathKind pathKind(const std::string &path) {
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return PathKind::missing;
    if (S_ISREG(info.st_mode)) return PathKind::regularFile;
    if (S_ISDIR(info.st_mode)) return PathKind::directory;
    return PathKind::other;
}

const char *specialFileKindName(const std::string &path) {
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return "missing file";
    if (S_ISDIR(info.st_mode)) return "folder";
    if (S_ISFIFO(info.st_mode)) return "FIFO";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "device";
    if (S_ISSOCK(info.st_mode)) return "socket";
    return "special file";
}

bool fileReadable(const std::string &path) {
    if (pathKind(path) != PathKind::regularFile) return false;
    std::ifstream stream(path, std::ios::binary);
    return stream.good();
}

std::string findFileUpwards(const std::string &path, std::uint64_t levels) {
    if (fileReadable(path)) return path;
    const std::size_t lastSlash = path.rfind('/');
    if (path.empty() || lastSlash == std::string::npos || levels == 0) return "";

    const std::string name = path.substr(lastSlash + 1);
    std::string directory = path.substr(0, lastSlash);
    for (std::uint64_t level = 0; level < levels; ++level) {
        const std::size_t slash = directory.rfind('/');
        if (directory.empty() || slash == std::string::npos) {
            // Out of parent folders: the bare name, relative to the working directory.
            return fileReadable(name) ? name : "";
        }
        directory = directory.substr(0, slash);
        const std::string candidate = directory + "/" + name;
        if (fileReadable(candidate)) return candidate;
    }
    return "";
}

std::string joinPath(const std::string &directory, const std::string &name) {
    if (directory.empty()) return name;
    return stripTrailingSlash(directory) + "/" + name;
}

std::string stripTrailingSlash(const std::string &path) {
    if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

std::string splitExtension(const std::string &fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return "";
    return fileName.substr(dot + 1);
}

std::string readFile(const std::string &path) {
    if (pathKind(path) != PathKind::regularFile) return "";
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return "";
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// A name of its own for every writer: two writers of one path (threads, or
// processes sharing a folder) staging in one file would write into the same
// file, and the one renamed first would take the other's bytes.
std::string freshStagingName(const std::string &file) {
    static std::atomic<std::uint64_t> counter{0};
    return file + "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".partial";
}

std::string writtenFile(const std::string &path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return path;
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    const std::string file(resolved);
    std::free(resolved);
    return file;
}

std::string stagingPath(const std::string &path) { return stagingPaths({path}).front(); }

std::vector<std::string> stagingPaths(const std::vector<std::string> &paths) {
    std::vector<std::string> staging(paths.size());
    std::vector<std::pair<std::string, std::vector<std::string>>> folders; // folder, bases of its files
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat info;
        if (::stat(paths[i].c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            staging[i] = paths[i];
            continue;
        }
        // Beside the file a link names: a rename works within one file system.
        const std::string file = writtenFile(paths[i]);
        staging[i] = freshStagingName(file);
        const std::string folder = folderOf(file);
        auto entry = std::find_if(folders.begin(), folders.end(), [&](const auto &f) { return f.first == folder; });
        if (entry == folders.end()) entry = folders.insert(folders.end(), {folder, {}});
        entry->second.push_back(baseOf(file));
    }
    for (const auto &folder : folders) removeStaleStagingFiles(folder.first, folder.second);
    return staging;
}

std::string writeLockFolder(const std::string &path) {
    const std::string file = writtenFile(path);
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash + 1);
}

bool commitStagedFile(const std::string &staging, const std::string &path) {
    if (staging == path) return true;
    return std::rename(staging.c_str(), writtenFile(path).c_str()) == 0;
}

void discardStagedFile(const std::string &staging, const std::string &path) {
    if (staging != path) std::remove(staging.c_str());
}

bool writeStagedText(const std::string &path, const std::string &text) {
    // The system would take the path only up to the NUL: another file.
    if (path.find('\0') != std::string::npos) return false;
    const std::string staging = stagingPath(path);
    // Opening a FIFO without reader would wait for ever.
    const FifoWriteGuard fifo(staging);
    if (fifo.noReader()) return false;
    bool written = false;
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        if (out.is_open()) {
            out << text;
            out.close();
            written = !out.fail();
        }
    }
    if (written && commitStagedFile(staging, path)) return true;
    discardStagedFile(staging, path);
    return false;
}

std::size_t commitStagedFiles(const std::vector<StagedFile> &files) {
    // Before a file is replaced, its former content keeps a second name to
    // come back from.
    struct Former {
        std::string backup; // empty: nothing to come back to
        bool existed = false;
    };
    std::vector<Former> former(files.size());
    std::size_t failed = files.size();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const StagedFile &file = files[i];
        // Written in place (a device, a FIFO): nothing to rename or restore.
        if (file.staging == file.path) continue;
        const std::string target = writtenFile(file.path);
        struct stat info;
        former[i].existed = ::lstat(target.c_str(), &info) == 0;
        if (former[i].existed && S_ISREG(info.st_mode)) {
            // The staging of the set cleaned this file's leftovers already.
            const std::string backup = freshStagingName(target);
            if (::link(target.c_str(), backup.c_str()) == 0) former[i].backup = backup;
        }
        if (!commitStagedFile(file.staging, file.path)) {
            failed = i;
            break;
        }
    }
    if (failed < files.size()) {
        for (std::size_t i = 0; i < failed; ++i) {
            const StagedFile &file = files[i];
            if (file.staging == file.path) continue;
            const std::string target = writtenFile(file.path);
            if (!former[i].backup.empty()) {
                if (std::rename(former[i].backup.c_str(), target.c_str()) == 0) former[i].backup.clear();
            } else if (!former[i].existed) {
                std::remove(target.c_str());
            }
        }
        for (std::size_t i = failed; i < files.size(); ++i) discardStagedFile(files[i].staging, files[i].path);
    }
    for (const Former &f : former) {
        if (!f.backup.empty()) std::remove(f.backup.c_str());
    }
    return failed;
}

std::string printablePath(const std::string &path) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

FileLock::FileLock(const std::string &path, bool wait) {
    if (wait) {
        static std::mutex waitingHolders;
        local = std::unique_lock<std::mutex>(waitingHolders);
    }
    if (pathKind(path) == PathKind::directory) {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    }
    if (fd < 0) return;
    if (wait) {
        // Writers of ours hold the lock for a few renames. One that keeps it
        // is another program (a script run as `flock FOLDER command`, whose
        // command is this process): waiting for it would never end.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kFileLockWaitSeconds);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return;
            if (std::chrono::steady_clock::now() >= giveUp) {
                ::close(fd);
                fd = -1;
                warnf("%s stays locked by another program; writing without waiting for it",
                    printablePath(path).c_str());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    ::close(fd);
    fd = -1;
    busy_ = true;
}

FileLock::~FileLock() {
    if (fd >= 0) ::close(fd); // releases the lock
}

FifoWriteGuard::FifoWriteGuard(const std::string &path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return;
    // Without a reader a non-blocking open fails with ENXIO at once.
    held = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (held < 0) noReader_ = errno == ENXIO;
}

FifoWriteGuard::~FifoWriteGuard() {
    if (held >= 0) ::close(held);
}

} // namespace util
} // namespace kelvaro
