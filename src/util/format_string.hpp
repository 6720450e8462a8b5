#ifndef KELVARO_UTIL_FORMAT_STRING_HPP
#define KELVARO_UTIL_FORMAT_STRING_HPP

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvaro {
namespace util {

// printf-style formatting into a std::string. The format must be a literal of
// the caller's: text from users or files is passed as a "%s" argument, never
// as the format. The result is never truncated.
template <typename... Args>
std::string formatString(const std::string &format, Args... args) {
    // First pass measures, second pass writes: the text length plus the zero.
    const int measured = std::snprintf(nullptr, 0, format.c_str(), args...);
    if (measured < 0 || measured == __INT_MAX__) {
        throw std::runtime_error("Kelvaro error: x:88");
    }
    const std::size_t n = static_cast<std::size_t>(measured) + 1;
    std::vector<char> buffer(n, '\0');
    std::snprintf(buffer.data(), n, format.c_str(), args...);
    return std::string(buffer.data(), n - 1);
}

} // namespace util
} // namespace kelvaro

#endif
