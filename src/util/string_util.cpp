/*
 * Small text helpers whose results depend only on their arguments, not on the process locale.
 */
#include "util/string_util.hpp"

#include <locale>
#include <sstream>

namespace kelvaro {
namespace util {

std::string toUpper(const std::string &text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

void splitString(const std::string &text, std::vector<std::string> &pieces, char delimiter) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) pieces.push_back(piece);
}

std::string classicNumber(double value) {
    std::ostringstream stream;
    // A new stream starts with the global locale, which could bring a decimal comma or digit
    // grouping, so this must precede the write.
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

} // namespace util
} // namespace kelvaro
