#ifndef KELVARO_UTIL_STRING_UTIL_HPP
#define KELVARO_UTIL_STRING_UTIL_HPP

#include <string>
#include <vector>

namespace kelvaro {
namespace util {

// A copy with the ASCII letters a to z upper-cased; every other byte is kept,
// whatever the process locale says.
std::string toUpper(const std::string &text);

// Appends the pieces of `text` between delimiters to `pieces`, as a line reader
// splits lines: adjacent delimiters give an empty piece, a trailing delimiter
// gives no empty last piece, an empty text gives nothing.
void splitString(const std::string &text, std::vector<std::string> &pieces, char delimiter);

// The number as the default stream notation of the classic locale writes it
// (at most six significant digits: 0.1 gives "0.1", 1e-07 stays "1e-07"),
// whatever the process locale is: text that other programs parse.
std::string classicNumber(double value);

} // namespace util
} // namespace kelvaro

#endif
