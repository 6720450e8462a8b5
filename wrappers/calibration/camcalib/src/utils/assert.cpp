/*
 * Reports a failure on standard error and then throws std::runtime_error, so none of these
 * functions returns to its caller.
 */
#include "camcalib/utils/assert.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace camcalib {

void failAssertion(const char *expression, const char *function,
                   const char *file, int line) {
    // One write per report so that the lines of concurrent failures stay whole.
    const std::string report = std::string("***** Assertion (") + expression +
                               ") failed in " + function + ":\n" + file + ":" +
                               std::to_string(line) + ":\n";
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    throw std::runtime_error(std::string("Kelvaro assert failed: '") +
                             expression + "' at " + file + ":" +
                             std::to_string(line));
}

// The message is cut to 255 characters by the buffer; throwCalibrationMessage takes text of any
// length.
void throwCalibrationError(const char *format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    throwCalibrationMessage(buffer);
}

// The two prefixes differ: "x" is printed as "Kelvaro ERROR: x" but thrown as "Kelvaro x".
void throwCalibrationMessage(const std::string &message) {
    std::fprintf(stderr, "Kelvaro ERROR: %s\n", message.c_str());
    std::fflush(stderr);
    throw std::runtime_error("Kelvaro " + message);
}

} // namespace camcalib
