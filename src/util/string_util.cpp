#include "util/string_util.hpp"

#include <cctype>

namespace kelvaro {
namespace util {

std::string toUpper(const std::string &text) {
    std::string out(text);
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace util
} // namespace kelvaro
