#ifndef KELVARO_WRAPPER_ERROR_HPP
#define KELVARO_WRAPPER_ERROR_HPP

// How the Python module and the OAK plug-in report a usage or data error:
// one "Kelvaro ERROR: <message>" line on standard error, then
// std::runtime_error "Kelvaro <message>" (RuntimeError in Python).

#include <string>

namespace kelvaro {

// The message is written and thrown whole, whatever it holds.
[[noreturn]] void wrapperError(const std::string &message);

// printf-style; the message is cut to 255 characters. `format` is always the
// caller's literal: text from users or devices goes in as a "%s" argument or
// through wrapperError.
[[noreturn]] void wrapperErrorf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// An internal check of the plug-in: "assert failed: <path>:<line>", where
// the path names the plug-in's source folder.
#define KELVARO_WRAPPER_ASSERT(condition, path)                                                     \
    do {                                                                                           \
        if (!(condition)) ::kelvaro::wrapperErrorf("assert failed: %s:%d", path, __LINE__);         \
    } while (false)

} // namespace kelvaro

#endif
