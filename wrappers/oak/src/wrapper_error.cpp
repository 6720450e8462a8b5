#include "wrapper_error.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "util/error.hpp"

namespace kelvaro {

void wrapperError(const std::string &message) {
    // One write of the whole line: nothing in the message is taken as a
    // format, and a NUL inside does not cut it.
    util::logError(message);
    throw std::runtime_error("Kelvaro " + message);
}

void wrapperErrorf(const char *format, ...) {
    char buffer[256] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    wrapperError(buffer);
}

} // namespace kelvaro
