#ifndef KELVARO_UTIL_COMMAND_HPP
#define KELVARO_UTIL_COMMAND_HPP

// Child processes for external tools (ffmpeg, ffprobe). Programs are started
// directly from an argument vector, never through a shell, so paths and other
// arguments that come from users or files cannot change the command.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvaro {
namespace util {

// A child process whose standard output is read through a pipe. Started from
// an argument vector (no shell); its standard input is /dev/null so that it
// never reads the terminal; its standard error is discarded, shown (passed
// to ours) or captured line by line. Every pipe end is close-on-exec, so
// children started from other threads never keep a pipe open.
class OutputProcess {
public:
    enum class ErrorOutput { discard, show, capture };

    OutputProcess(const std::vector<std::string> &arguments, bool showErrors);
    OutputProcess(const std::vector<std::string> &arguments, ErrorOutput errorOutput);
    // Closing the read end first makes a child still writing end (EPIPE);
    // then it is reaped.
    ~OutputProcess();
    OutputProcess(const OutputProcess &) = delete;
    OutputProcess &operator=(const OutputProcess &) = delete;

    // False when the program could not be started.
    bool isOpen() const { return readEnd >= 0; }
    // Reads up to `bytes`, retrying short reads; returns how many arrived
    // before the end of the stream. A captured standard error is read
    // meanwhile (the child never blocks on it), and before returning
    // everything the child wrote there up to now is taken in.
    std::size_t readFully(std::uint8_t *target, std::size_t bytes);
    // The next whole line of the captured standard error taken in so far
    // (without its line feed); false when there is none.
    bool takeErrorLine(std::string &line);
    // Everything up to the end of the stream.
    std::string readAll();
    // Closes the pipe and waits for the child: its wait status, or -1 when
    // there is no child to collect.
    int finish();

private:
    void start(const std::vector<std::string> &arguments, ErrorOutput errorOutput);
    // Appends what the captured standard error holds, waiting up to
    // `timeoutMilliseconds` for the first of it.
    void takeInErrors(int timeoutMilliseconds);

    int pid = -1;
    int readEnd = -1;
    int errorEnd = -1;
    std::string errorText; // captured, not yet taken as lines
};

// Runs arguments[0] (looked up in PATH unless it contains '/') with the rest
// as its arguments and returns everything it wrote to its standard output.
// Throws "Kelvaro error: popen() failed" when the program cannot be started
// (including a program that does not exist), and a runtime error naming the
// program when it exits with a non-zero status or is killed by a signal.
std::string runCommand(const std::vector<std::string> &arguments);

// True exactly when `<name> -version` starts and exits with status 0. Both its
// output streams are discarded.
bool isCommandAvailable(const std::string &name);

} // namespace util
} // namespace kelvaro

#endif
