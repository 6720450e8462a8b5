#ifndef KELVARO_PARAMETERS_PARAMETER_PARSER_HPP
#define KELVARO_PARAMETERS_PARAMETER_PARSER_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvaro {

// SHA-256 of a fixed salt followed by a key text. Keys, enumerated values,
// preset names and option keys are all recognised by this digest.
using ParameterNameDigest = std::array<std::uint8_t, 32>;

ParameterNameDigest parameterNameDigest(const std::string &text);
bool digestMatches(const ParameterNameDigest &digest, const std::string &text);

// The keyed values of one configuration text (command line, JSON object or
// YAML map), with typed reads and a final check that every key was read.
//
// Calling order: construct, one load (or several YAML loads, later keys
// replacing earlier ones), any number of has/get/keyForDigest/
// warnDeprecated, checkUnused, destroy. Errors carry no "Kelvaro error: "
// prefix (see the .cpp for the exact texts).
class ParameterParser {
public:
    ParameterParser();
    virtual ~ParameterParser();
    ParameterParser(const ParameterParser &) = delete;
    ParameterParser &operator=(const ParameterParser &) = delete;

    // Arguments 1..argc-1 of the forms '-key=value' and '-key'.
    void loadCommandLine(int argc, const char *const *argv);
    // One JSON object whose member values are all strings.
    void loadJson(std::istream &stream);
    // YAML maps, one per document, later documents overriding earlier ones;
    // another document kind fails. A key repeated in one map warns and keeps
    // its last value. Values stay YAML nodes until read.
    void loadYaml(std::istream &stream);

    void add(const std::string &key, const std::string &value);

    bool has(const std::string &key) const;
    bool has(const ParameterNameDigest &digest) const;

    // Supported T: bool, int, unsigned int, float, double, std::string,
    // std::vector<int>, std::vector<double>, std::vector<std::string>.
    // Marks the key read.
    template <typename T> T get(const std::string &key);
    template <typename T> T get(const ParameterNameDigest &digest);

    std::optional<std::string> keyForDigest(const ParameterNameDigest &digest) const;

    // Prints "Kelvaro WARN: the '<key>' parameter is deprecated[: reason]"
    // when the key is present and marks it read.
    void warnDeprecated(const std::string &key, const std::string &reason);

    std::set<std::string> unreadKeys() const;

    // Throws std::runtime_error "invalid parameter(s): a b" for unread keys.
    virtual void checkUnused() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

namespace util {

// Appends the converted tokens of a delimited text to `out`. Every delimiter
// ends one token; the text after the last delimiter is a token only when it
// is not empty. Tokens are not trimmed. The first failing token throws
// whatever the converter throws.
template <typename T>
void splitAndConvert(const std::string &text, std::vector<T> &out, char delimiter,
    const std::function<T(const std::string &)> &converter) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            out.push_back(converter(text.substr(start)));
            return;
        }
        out.push_back(converter(text.substr(start, end - start)));
        start = end + 1;
    }
}

} // namespace util
} // namespace kelvaro

#endif
