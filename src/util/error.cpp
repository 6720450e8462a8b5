/*
 * Throws failures as std::runtime_error and writes diagnostics to stderr through one shared
 * helper; errorReason undoes the prefix that both throwing functions put on.
 */
#include "util/error.hpp"

#include <cstdio>
#include <stdexcept>

namespace kelvaro {
namespace util {
namespace {

void writeLine(const char *prefix, const std::string &message) {
    std::string line = prefix + message;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void throwInternalError(int code) {
    throw std::runtime_error("Kelvaro error: x:" + std::to_string(code));
}

void throwError(const std::string &message) {
    throw std::runtime_error("Kelvaro error: " + message);
}

void warn(const std::string &message) { writeLine("Kelvaro WARN: ", message); }

void logError(const std::string &message) { writeLine("Kelvaro ERROR: ", message); }

// Rethrows to recover the exception's type. The pointer must not be null: rethrowing a null one is
// undefined.
std::string exceptionMessage(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string errorReason(const std::string &message) {
    // Must match the literal in both throwing functions. "Kelvaro error: x:12" gives "x:12"; text
    // without the prefix comes back unchanged.
    static const std::string prefix = "Kelvaro error: ";
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

} // namespace util
} // namespace kelvaro
