#ifndef CAMCALIB_UTILS_ASSERT_HPP
#define CAMCALIB_UTILS_ASSERT_HPP

// Failure reporting of the calibration code. The calibration runs inside the
// caller's process (often a Python interpreter), so nothing here aborts:
// - `failAssertion` reports a violated internal condition on standard error
//   and throws std::runtime_error "Kelvaro assert failed: '<expr>' at <file>:<line>";
// - `throwCalibrationError` reports an input or usage error: the message is
//   cut to 255 characters, written as "Kelvaro ERROR: <message>" and thrown as
//   std::runtime_error "Kelvaro <message>".

#include <string>

namespace camcalib {

[[noreturn]] void failAssertion(const char *expression, const char *function,
                                const char *file, int line);

[[noreturn]] void throwCalibrationError(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// The same for a message built elsewhere, not cut: messages that name a file,
// a line and a field must keep all three.
[[noreturn]] void throwCalibrationMessage(const std::string &message);

} // namespace camcalib

#define CAMCALIB_ASSERT(expression)                                            \
    do {                                                                       \
        if (!(expression))                                                     \
            ::camcalib::failAssertion(#expression, __PRETTY_FUNCTION__,        \
                                      __FILE__, __LINE__);                     \
    } while (0)

#endif
