#include "util/command.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/error.hpp"

extern char **environ;

namespace kelvaro {
namespace util {
namespace {

// posix_spawn_file_actions_t with its destroy tied to scope.
class FileActions {
public:
    FileActions() { valid = posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions() {
        if (valid) posix_spawn_file_actions_destroy(&actions);
    }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
    bool valid = false;
    posix_spawn_file_actions_t actions;
};

std::vector<char *> argumentPointers(const std::vector<std::string> &arguments) {
    std::vector<char *> pointers;
    pointers.reserve(arguments.size() + 1);
    for (const std::string &argument : arguments) pointers.push_back(const_cast<char *>(argument.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The child's wait status, or -1 when it cannot be collected.
int waitForChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void closeDescriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

} // namespace

OutputProcess::OutputProcess(const std::vector<std::string> &arguments, bool showErrors) {
    if (arguments.empty() || arguments[0].empty()) return;
    // Close-on-exec on both ends: the dup2 onto the child's standard output
    // clears the flag for that copy only.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    bool started = false;
    {
        FileActions fileActions;
        bool ready = fileActions.valid
            && posix_spawn_file_actions_addopen(&fileActions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
            && posix_spawn_file_actions_adddup2(&fileActions.actions, fds[1], STDOUT_FILENO) == 0;
        if (ready && !showErrors) {
            ready = posix_spawn_file_actions_addopen(&fileActions.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0)
                == 0;
        }
        std::vector<char *> argv = argumentPointers(arguments);
        pid_t child = -1;
        if (ready && posix_spawnp(&child, argv[0], &fileActions.actions, nullptr, argv.data(), environ) == 0) {
            pid = child;
            started = true;
        }
    }
    closeDescriptor(fds[1]);
    if (started) {
        readEnd = fds[0];
    } else {
        closeDescriptor(fds[0]);
    }
}

OutputProcess::~OutputProcess() { finish(); }

std::size_t OutputProcess::readFully(std::uint8_t *target, std::size_t bytes) {
    std::size_t done = 0;
    while (readEnd >= 0 && done < bytes) {
        const ssize_t n = ::read(readEnd, target + done, bytes - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return done;
}

std::string OutputProcess::readAll() {
    std::string output;
    char buffer[4096];
    while (readEnd >= 0) {
        const ssize_t n = ::read(readEnd, buffer, sizeof(buffer));
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return output;
}

int OutputProcess::finish() {
    closeDescriptor(readEnd);
    readEnd = -1;
    const int status = pid > 0 ? waitForChild(pid) : -1;
    pid = -1;
    return status;
}

std::string runCommand(const std::vector<std::string> &arguments) {
    OutputProcess process(arguments, true);
    if (!process.isOpen()) throwError("popen() failed");
    const std::string output = process.readAll();
    const int status = process.finish();
    if (status < 0) {
        throwErrorf("command `%s` could not be waited for", arguments[0].c_str());
    }
    if (WIFSIGNALED(status)) {
        throwErrorf("command `%s` was terminated by signal %d", arguments[0].c_str(), WTERMSIG(status));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throwErrorf("command `%s` failed with exit status %d", arguments[0].c_str(),
            WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return output;
}

bool isCommandAvailable(const std::string &name) {
    if (name.empty()) return false;
    FileActions fileActions;
    if (!fileActions.valid) return false;
    if (posix_spawn_file_actions_addopen(&fileActions.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0
        || posix_spawn_file_actions_adddup2(&fileActions.actions, STDOUT_FILENO, STDERR_FILENO) != 0) {
        return false;
    }
    const std::vector<std::string> arguments = {name, "-version"};
    std::vector<char *> argv = argumentPointers(arguments);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fileActions.actions, nullptr, argv.data(), environ) != 0) return false;
    const int status = waitForChild(pid);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace util
} // namespace kelvaro
