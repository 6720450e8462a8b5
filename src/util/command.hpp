#ifndef KELVARO_UTIL_COMMAND_HPP
#define KELVARO_UTIL_COMMAND_HPP

// Child processes for external tools (ffmpeg, ffprobe). Programs are started
// directly from an argument vector, never through a shell, so paths and other
// arguments that come from users or files cannot change the command.

#include <string>
#include <vector>

namespace kelvaro {
namespace util {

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
