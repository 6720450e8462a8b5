#ifndef KELVARO_UTIL_YAML_TEXT_HPP
#define KELVARO_UTIL_YAML_TEXT_HPP

// Texts placed into YAML that is written line by line ("key: value"): which
// keys and values are safe to write as they are, and the quoted form of a
// value that is not, so that a value can never end its line and start a key
// of its own.

#include <string>

namespace kelvaro {
namespace util {

// A line break that YAML readers honour: CR, LF, NEL (U+0085), LS (U+2028)
// or PS (U+2029), the last three in UTF-8.
bool hasYamlLineBreak(const std::string &text);

// A C0 control character (tab included), DEL, or a C1 control character in
// UTF-8 (U+0080 to U+009F): nothing a parameter value or a path is made of.
bool hasControlCharacter(const std::string &text);

// Letters, digits and '_', not starting with a digit: the shape of every
// parameter name.
bool isIdentifier(const std::string &text);

// True when `text` written as a plain scalar would not read back as the same
// text: empty or null-like, surrounding blanks, a leading indicator, a
// comment or mapping marker, a control character or line break, and inside a
// flow list ("[a, b]") the flow punctuation.
bool yamlNeedsQuotes(const std::string &text, bool inFlowList);

// `text` as a double-quoted YAML scalar that reads back byte for byte.
std::string yamlDoubleQuoted(const std::string &text);

} // namespace util
} // namespace kelvaro

#endif
