#ifndef KELVARO_UTIL_ERROR_HPP
#define KELVARO_UTIL_ERROR_HPP

// The project-wide failure and diagnostic conventions:
// - a violated internal condition throws std::runtime_error "Kelvaro error: x:<code>";
// - an input or usage error throws std::runtime_error "Kelvaro error: <message>";
// - a warning is one stderr line "Kelvaro WARN: <message>";
// - a non-fatal error is one stderr line "Kelvaro ERROR: <message>".

#include <exception>
#include <string>

#include "util/format_string.hpp"

namespace kelvaro {
namespace util {

[[noreturn]] void throwInternalError(int code);
[[noreturn]] void throwError(const std::string &message);

// Write one whole line to standard error in a single call, so lines from
// different threads do not interleave. A trailing newline is added when the
// message has none.
void warn(const std::string &message);
void logError(const std::string &message);

// The message of a caught exception, for the line that reports it.
std::string exceptionMessage(const std::exception_ptr &error);

// An error's message without its leading "Kelvaro error: ", for a line or a
// message of its own that already says it is an error.
std::string errorReason(const std::string &message);

template <typename... Args>
[[noreturn]] void throwErrorf(const char *format, Args... args) {
    throwError(formatString(format, args...));
}

template <typename... Args>
void warnf(const char *format, Args... args) {
    warn(formatString(format, args...));
}

template <typename... Args>
void logErrorf(const char *format, Args... args) {
    logError(formatString(format, args...));
}

} // namespace util
} // namespace kelvaro

// Internal-check macros. Codes are explicit (not line numbers) so that
// messages stay stable when code moves.
#define KELVARO_ASSERT(condition, code)                                        \
    do {                                                                       \
        if (!(condition)) ::kelvaro::util::throwInternalError(code);           \
    } while (0)

#define KELVARO_FAIL(code) ::kelvaro::util::throwInternalError(code)

#endif
