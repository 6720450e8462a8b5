#ifndef KELVARO_UTIL_STRING_UTIL_HPP
#define KELVARO_UTIL_STRING_UTIL_HPP

#include <string>

namespace kelvaro {
namespace util {

// Every byte passed through the C library's toupper; the argument is unchanged.
std::string toUpper(const std::string &text);

} // namespace util
} // namespace kelvaro

#endif
