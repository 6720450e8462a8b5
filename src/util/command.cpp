/*
 * Starts programs with posix_spawnp and collects their output and wait status. An OutputProcess
 * sets up its pipes and child while being constructed, hands out data through its read calls, and
 * closes the pipes and reaps the child in finish(), which the destructor also calls. A descriptor
 * or pid of -1 means there is none, so a failed start needs no separate flag. runCommand drives
 * one such object from start to exit status, while isCommandAvailable spawns directly because it
 * needs no pipe.
 */
#include "util/command.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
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
    // The destructor destroys the actions only if this init succeeded; copying is deleted because
    // two objects would destroy the same actions.
    FileActions() { valid = posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions() {
        if (valid) posix_spawn_file_actions_destroy(&actions);
    }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
    bool valid = false;
    posix_spawn_file_actions_t actions;
};

// The pointers borrow the strings' storage, so the vector passed in must outlive the spawn call
// and stay unchanged until then. The closing null pointer marks the end of argv.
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
    // A signal handler can interrupt the wait with EINTR while the child is still running, so only
    // other errors give up.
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
    start(arguments, showErrors ? ErrorOutput::show : ErrorOutput::discard);
}

OutputProcess::OutputProcess(const std::vector<std::string> &arguments, ErrorOutput errorOutput) {
    start(arguments, errorOutput);
}

void OutputProcess::start(const std::vector<std::string> &arguments, ErrorOutput errorOutput) {
    // Every early return leaves readEnd and pid at -1, so isOpen() is false and finish() has
    // nothing to wait for.
    if (arguments.empty() || arguments[0].empty()) return;
    // Close-on-exec on every end: the dup2 onto the child's standard output
    // (and error) clears the flag for that copy only.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    int errorFds[2] = {-1, -1};
    if (errorOutput == ErrorOutput::capture && ::pipe2(errorFds, O_CLOEXEC) != 0) {
        closeDescriptor(fds[0]);
        closeDescriptor(fds[1]);
        return;
    }
    bool started = false;
    {
        FileActions fileActions;
        bool ready = fileActions.valid
            && posix_spawn_file_actions_addopen(&fileActions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
            && posix_spawn_file_actions_adddup2(&fileActions.actions, fds[1], STDOUT_FILENO) == 0;
        if (ready && errorOutput == ErrorOutput::discard) {
            ready = posix_spawn_file_actions_addopen(&fileActions.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0)
                == 0;
        } else if (ready && errorOutput == ErrorOutput::capture) {
            ready = posix_spawn_file_actions_adddup2(&fileActions.actions, errorFds[1], STDERR_FILENO) == 0;
        }
        std::vector<char *> argv = argumentPointers(arguments);
        pid_t child = -1;
        if (ready && posix_spawnp(&child, argv[0], &fileActions.actions, nullptr, argv.data(), environ) == 0) {
            pid = child;
            started = true;
        }
    }
    // The parent must drop its copies of the write ends: while one stays open, reads would never
    // see the end of the stream, even after the child exits.
    closeDescriptor(fds[1]);
    closeDescriptor(errorFds[1]);
    if (started) {
        readEnd = fds[0];
        errorEnd = errorFds[0];
    } else {
        closeDescriptor(fds[0]);
        closeDescriptor(errorFds[0]);
    }
}

OutputProcess::~OutputProcess() { finish(); }

std::size_t OutputProcess::readFully(std::uint8_t *target, std::size_t bytes) {
    std::size_t done = 0;
    while (readEnd >= 0 && done < bytes) {
        if (errorEnd >= 0) {
            // Wait for either stream: a child blocked on a full error pipe
            // would never write the output waited for.
            pollfd fds[2] = {{readEnd, POLLIN, 0}, {errorEnd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Any event counts, including a hang-up without data: takeInErrors then reads the end
            // of the stream and sets errorEnd to -1, and later rounds go straight to the blocking
            // read.
            if (fds[1].revents != 0) takeInErrors(0);
            if (fds[0].revents == 0) continue;
        }
        const ssize_t n = ::read(readEnd, target + done, bytes - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    // What the child wrote before the output just read is in the pipe now.
    if (errorEnd >= 0) takeInErrors(0);
    return done;
}

void OutputProcess::takeInErrors(int timeoutMilliseconds) {
    char buffer[4096];
    while (errorEnd >= 0) {
        pollfd fd = {errorEnd, POLLIN, 0};
        const int ready = ::poll(&fd, 1, timeoutMilliseconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = ::read(errorEnd, buffer, sizeof(buffer));
        if (n > 0) {
            errorText.append(buffer, static_cast<std::size_t>(n));
            // A child that floods its error output unread must not fill
            // memory: the oldest text goes.
            constexpr std::size_t MAX_ERROR_TEXT = std::size_t(1) << 20;
            // Cutting to half the limit keeps the erase from recurring on every read. With 1048576
            // bytes held, another 4096 make 1052672; the oldest 528384 go and 524288 remain. The
            // cut can fall inside a line, leaving only its tail.
            if (errorText.size() > MAX_ERROR_TEXT) errorText.erase(0, errorText.size() - MAX_ERROR_TEXT / 2);
            // Only the first wait may block; after that the loop takes what is already there and
            // returns.
            timeoutMilliseconds = 0;
        } else if (n == 0 || errno != EINTR) {
            closeDescriptor(errorEnd); // the child closed it, or it broke
            errorEnd = -1;
        }
    }
}

// Text after the last line feed stays buffered: from "a\nb" the first call yields "a", and "b" is
// not returned until its own line feed arrives.
bool OutputProcess::takeErrorLine(std::string &line) {
    const std::size_t end = errorText.find('\n');
    if (end == std::string::npos) return false;
    line.assign(errorText, 0, end);
    errorText.erase(0, end + 1);
    return true;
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
    closeDescriptor(errorEnd);
    errorEnd = -1;
    const int status = pid > 0 ? waitForChild(pid) : -1;
    // Forgetting the pid makes a repeated call harmless: the destructor running after an explicit
    // finish() gets -1 and does not wait for a pid the system may have reused.
    pid = -1;
    return status;
}

std::string runCommand(const std::vector<std::string> &arguments) {
    OutputProcess process(arguments, true);
    // An empty argument vector also ends here, before arguments[0] is used in the messages below.
    if (!process.isOpen()) throwError("popen() failed");
    // Reading to the end must come before finish(), which closes the pipe and would cut off a
    // child still writing.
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
    // The order matters: standard error becomes a copy of standard output, which must already
    // point to /dev/null by then.
    if (posix_spawn_file_actions_addopen(&fileActions.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0
        || posix_spawn_file_actions_adddup2(&fileActions.actions, STDOUT_FILENO, STDERR_FILENO) != 0) {
        return false;
    }
    const std::vector<std::string> arguments = {name, "-version"};
    std::vector<char *> argv = argumentPointers(arguments);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fileActions.actions, nullptr, argv.data(), environ) != 0) return false;
    const int status = waitForChild(pid);
    // The sign test comes first because -1 from waitForChild is not a wait status the macros can
    // decode.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace util
} // namespace kelvaro
