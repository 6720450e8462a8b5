#include "parameters/parameter_parser.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "util/error.hpp"
#include "util/sha256.hpp"

namespace kelvaro {
namespace {

// Fixed salt hashed in front of every key, enumerated value, preset name and
// option key. Every digest the system compares is made with it, so changing
// it changes nothing visible as long as it stays one constant.
constexpr char NAME_DIGEST_SALT[] = "Kv7rQm2Xw9Lp4Tz8N";
static_assert(sizeof(NAME_DIGEST_SALT) == 18, "the salt is 17 characters");

// The first eight digest bytes, little-endian, are already uniformly spread.
struct DigestHash {
    std::size_t operator()(const ParameterNameDigest &digest) const {
        std::uint64_t h = 0;
        for (int i = 0; i < 8; ++i) h |= std::uint64_t(digest[i]) << (8 * i);
        return static_cast<std::size_t>(h);
    }
};

// Value text conversions. They throw the logic-error family on failure; the
// caller replaces the inner text with one naming the key. Numbers are read as
// far as they go ("1.5" for an integer is read as 1, "0,5" as 0); `end`
// receives where the reading stopped, so that the caller can name the rest.

int intFromText(const std::string &text, std::size_t &end) {
    const char *begin = text.c_str();
    char *stop = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &stop, 10);
    if (stop == begin) throw std::invalid_argument("no digits");
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) throw std::out_of_range("int range");
    end = static_cast<std::size_t>(stop - begin);
    return static_cast<int>(value);
}

// Same reading as int; the result keeps the 32-bit pattern ("-1" -> 4294967295).
unsigned intPatternFromText(const std::string &text, std::size_t &end) {
    return static_cast<unsigned>(intFromText(text, end));
}

// NaN and infinity are refused: no setting means anything with them, and a
// NaN silently disables every comparison it meets.
template <typename T> T checkedFinite(T value) {
    if (!std::isfinite(value)) throw std::invalid_argument("not finite");
    return value;
}

float floatFromText(const std::string &text, std::size_t &end) {
    const char *begin = text.c_str();
    char *stop = nullptr;
    errno = 0;
    const float value = std::strtof(begin, &stop);
    if (stop == begin) throw std::invalid_argument("no number");
    if (errno == ERANGE) throw std::out_of_range("float range");
    end = static_cast<std::size_t>(stop - begin);
    return checkedFinite(value);
}

double doubleFromText(const std::string &text, std::size_t &end) {
    const char *begin = text.c_str();
    char *stop = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &stop);
    if (stop == begin) throw std::invalid_argument("no number");
    if (errno == ERANGE) throw std::out_of_range("double range");
    end = static_cast<std::size_t>(stop - begin);
    return checkedFinite(value);
}

bool boolFromText(const std::string &text, std::size_t &end) {
    end = text.size();
    if (text.empty() || text == "true") return true;
    if (text == "false") return false;
    throw std::invalid_argument("invalid bool value " + text);
}

std::string stringFromText(const std::string &text, std::size_t &end) {
    end = text.size();
    return text;
}

// A list element is one value: what a number leaves unread is not named.
template <typename T, T (*FromText)(const std::string &, std::size_t &)> T elementFromText(const std::string &text) {
    std::size_t end = 0;
    return FromText(text, end);
}

// The text after a number's end, blanks aside.
std::string textAfter(const std::string &text, std::size_t end) {
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    return text.substr(end);
}

std::string yamlNodeText(const YAML::Node &node) {
    return node.IsNull() ? std::string("null") : node.Scalar();
}

// The YAML library reads an integer with a leading 0 as octal ("010" is 8),
// where the command line and YAML 1.2 read 10: refused rather than guessed.
void checkNotOctal(const YAML::Node &node, const std::string &key) {
    if (!node.IsScalar()) return;
    const std::string &text = node.Scalar();
    const std::size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (text.size() > start + 1 && text[start] == '0' && std::isdigit(static_cast<unsigned char>(text[start + 1]))) {
        throw std::invalid_argument("invalid integer value for " + key + ": `" + text +
            "` (a leading 0 is not allowed; write the number without it)");
    }
}

// How each requested type is named in messages and converted from a value
// text or a YAML node.
template <typename T> struct ValueTraits;

template <typename T, const char *Name, T (*FromText)(const std::string &, std::size_t &)>
struct ScalarTraits {
    static const char *typeName() { return Name; }
    static std::string messageKey(const std::string &key) { return key; }
    static T fromText(const std::string &text, std::size_t &end) { return FromText(text, end); }
    static T fromYaml(const YAML::Node &node, const std::string &key) {
        if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value) {
            checkNotOctal(node, key);
        }
        const T value = node.as<T>();
        if constexpr (std::is_floating_point<T>::value) {
            if (!std::isfinite(value)) {
                throw std::invalid_argument(std::string("invalid ") + Name + " value for " + key +
                    ": " + yamlNodeText(node));
            }
        }
        return value;
    }
};

template <typename E, const char *Name, E (*FromText)(const std::string &)>
struct ListTraits {
    static const char *typeName() { return Name; }
    static std::string messageKey(const std::string &key) { return "std::vector<" + key + ">"; }
    static std::vector<E> fromText(const std::string &text, std::size_t &end) {
        end = text.size();
        std::vector<E> out;
        util::splitAndConvert<E>(text, out, ',', FromText);
        return out;
    }
    static std::vector<E> fromYaml(const YAML::Node &node, const std::string &key) {
        std::vector<E> out;
        if constexpr (std::is_same<E, int>::value) {
            if (node.IsSequence()) {
                for (std::size_t i = 0; i < node.size(); ++i) checkNotOctal(node[i], messageKey(key));
            }
        }
        try {
            out = node.as<std::vector<E>>();
        } catch (const YAML::BadConversion &) {
            if (node.IsScalar() || node.IsNull()) {
                throw std::invalid_argument("Failed to parse node `" + yamlNodeText(node) + "` of " + key +
                    " as vector. Are square brackets missing?");
            }
            throw;
        }
        if constexpr (std::is_floating_point<E>::value) {
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (!std::isfinite(out[i])) {
                    throw std::invalid_argument(std::string("invalid ") + Name + " value for " +
                        messageKey(key) + ": " + yamlNodeText(node[i]));
                }
            }
        }
        return out;
    }
};

constexpr char INTEGER_NAME[] = "integer";
constexpr char UNSIGNED_NAME[] = "unsigned";
constexpr char FLOAT_NAME[] = "float";
constexpr char DOUBLE_NAME[] = "double";
constexpr char STRING_NAME[] = "string";
constexpr char BOOLEAN_NAME[] = "boolean";
constexpr char INT_NAME[] = "int";

template <> struct ValueTraits<int> : ScalarTraits<int, INTEGER_NAME, intFromText> {};
template <> struct ValueTraits<unsigned> : ScalarTraits<unsigned, UNSIGNED_NAME, intPatternFromText> {};
template <> struct ValueTraits<float> : ScalarTraits<float, FLOAT_NAME, floatFromText> {};
template <> struct ValueTraits<double> : ScalarTraits<double, DOUBLE_NAME, doubleFromText> {};
template <> struct ValueTraits<std::string> : ScalarTraits<std::string, STRING_NAME, stringFromText> {};
template <> struct ValueTraits<bool> : ScalarTraits<bool, BOOLEAN_NAME, boolFromText> {};
template <> struct ValueTraits<std::vector<int>> : ListTraits<int, INT_NAME, elementFromText<int, intFromText>> {};
template <> struct ValueTraits<std::vector<double>>
    : ListTraits<double, DOUBLE_NAME, elementFromText<double, doubleFromText>> {};
template <> struct ValueTraits<std::vector<std::string>>
    : ListTraits<std::string, STRING_NAME, elementFromText<std::string, stringFromText>> {};

const char *jsonTypeName(const nlohmann::json &value) { return value.type_name(); }

// Texts are paths and names handed to C functions, which would stop at a NUL
// byte and use another name than the one given.
struct NulByteError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

void checkNoNul(const std::string &text, const std::string &key) {
    if (text.find('\0') != std::string::npos) {
        throw NulByteError("invalid string value for " + key + ": it contains a NUL byte");
    }
}

template <typename T> T checkedText(T value, const std::string &key) {
    if constexpr (std::is_same<T, std::string>::value) {
        checkNoNul(value, key);
    } else if constexpr (std::is_same<T, std::vector<std::string>>::value) {
        for (const std::string &element : value) checkNoNul(element, key);
    }
    return value;
}

} // namespace

ParameterNameDigest parameterNameDigest(const std::string &text) {
    std::string salted;
    salted.reserve(sizeof(NAME_DIGEST_SALT) - 1 + text.size());
    salted.append(NAME_DIGEST_SALT, sizeof(NAME_DIGEST_SALT) - 1);
    salted.append(text);
    return util::sha256(salted.data(), salted.size());
}

bool digestMatches(const ParameterNameDigest &digest, const std::string &text) {
    return parameterNameDigest(text) == digest;
}

struct ParameterParser::State {
    // Top-level members of a loaded YAML map; values stay nodes until read.
    std::map<std::string, YAML::Node> yamlRoot;
    // Command-line and JSON values, in ascending byte order of key.
    std::map<std::string, std::string> values;
    std::unordered_map<ParameterNameDigest, std::string, DigestHash> digestIndex;
    std::set<std::string> readKeys;
    bool duplicatesAllowed = false;

    const YAML::Node *yamlValue(const std::string &key) const {
        const auto it = yamlRoot.find(key);
        if (it == yamlRoot.end() || !it->second.IsDefined()) return nullptr;
        return &it->second;
    }
};

ParameterParser::ParameterParser() : state(new State()) {}

ParameterParser::~ParameterParser() = default;

void ParameterParser::loadCommandLine(int argc, const char *const *argv) {
    for (int i = 1; i < argc; ++i) {
        KELVARO_ASSERT(argv != nullptr && argv[i] != nullptr, 1021);
        const std::string argument(argv[i]);
        const std::size_t dashes = argument.find_first_not_of('-');
        if (dashes == 0 || dashes == std::string::npos) {
            throw std::runtime_error("invalid parameter " + argument);
        }
        const std::string body = argument.substr(dashes);
        const std::size_t equals = body.find('=');
        if (equals == std::string::npos) {
            add(body, "");
        } else {
            add(body.substr(0, equals), body.substr(equals + 1));
        }
    }
}

void ParameterParser::loadJson(std::istream &stream) {
    nlohmann::json root;
    try {
        // Reads one value; text after it is ignored, comments are refused.
        stream >> root;
    } catch (const nlohmann::json::exception &e) {
        throw std::runtime_error(std::string("invalid JSON parameter text: ") + e.what());
    }
    if (root.is_null() || (root.is_array() && root.empty())) return;
    if (!root.is_object()) {
        throw std::runtime_error(std::string("JSON parameter text must be an object, got ") +
            jsonTypeName(root));
    }
    // The library keeps members in ascending byte order of their names.
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (!it.value().is_string()) {
            throw std::invalid_argument("invalid JSON value for " + it.key() +
                ": expected a string, got " + jsonTypeName(it.value()));
        }
        add(it.key(), it.value().get<std::string>());
    }
}

void ParameterParser::loadYaml(std::istream &stream) {
    // Every document is read, in order, a key of a later one overriding an
    // earlier one: a text after a "---" or "..." line (a replay appends its
    // overrides to the folder's file) must not be dropped unseen.
    const std::vector<YAML::Node> documents = YAML::LoadAll(stream);
    for (const YAML::Node &document : documents) {
        // Empty, or comments only.
        if (document.IsNull()) continue;
        if (!document.IsMap()) {
            // A lone text is what "key=value" or a missing space after the
            // colon gives: nothing of it would be applied.
            std::string shape = "a list";
            if (document.IsScalar()) {
                const std::string &text = document.Scalar();
                shape = "the text `" + (text.size() > 60 ? text.substr(0, 60) + "..." : text) + "`";
            }
            throw std::runtime_error("YAML configuration must be `key: value` lines, got " + shape);
        }
        std::set<std::string> keys;
        for (auto it = document.begin(); it != document.end(); ++it) {
            const std::string key = it->first.as<std::string>();
            if (!keys.insert(key).second) {
                util::warnf("the YAML configuration sets '%s' more than once: the last value is used",
                    key.c_str());
            }
            state->yamlRoot[key] = it->second;
            state->digestIndex[parameterNameDigest(key)] = key;
        }
    }
}

void ParameterParser::add(const std::string &key, const std::string &value) {
    if (key == "allowDuplicateParameters" && (value.empty() || value == "true")) {
        state->duplicatesAllowed = true;
        return;
    }
    if (!state->duplicatesAllowed && state->values.count(key) > 0) {
        throw std::invalid_argument("Got parameter `-" + key + "` multiple times.");
    }
    state->values[key] = value;
    state->digestIndex[parameterNameDigest(key)] = key;
}

bool ParameterParser::has(const std::string &key) const {
    if (state->values.count(key) > 0) return true;
    return state->yamlValue(key) != nullptr;
}

bool ParameterParser::has(const ParameterNameDigest &digest) const {
    const auto it = state->digestIndex.find(digest);
    return it != state->digestIndex.end() && has(it->second);
}

std::optional<std::string> ParameterParser::keyForDigest(const ParameterNameDigest &digest) const {
    const auto it = state->digestIndex.find(digest);
    if (it == state->digestIndex.end()) return std::nullopt;
    return it->second;
}

template <typename T> T ParameterParser::get(const std::string &key) {
    using Traits = ValueTraits<T>;
    const auto text = state->values.find(key);
    if (text != state->values.end()) {
        state->readKeys.insert(key);
        try {
            std::size_t end = 0;
            T value = checkedText(Traits::fromText(text->second, end), key);
            if constexpr (std::is_arithmetic<T>::value) {
                const std::string tail = textAfter(text->second, end);
                if (!tail.empty()) {
                    std::ostringstream read;
                    read << value;
                    util::warnf("the value `%s` of %s is read as %s: `%s` after the number is not read",
                        text->second.c_str(), key.c_str(), read.str().c_str(), tail.c_str());
                }
            }
            return value;
        } catch (const NulByteError &) {
            throw;
        } catch (const std::logic_error &) {
            throw std::invalid_argument(std::string("invalid ") + Traits::typeName() + " value for " +
                Traits::messageKey(key) + ": " + text->second);
        }
    }
    const YAML::Node *node = state->yamlValue(key);
    if (node == nullptr) throw std::runtime_error("key " + key + " not found");
    state->readKeys.insert(key);
    return checkedText(Traits::fromYaml(*node, key), key);
}

template <typename T> T ParameterParser::get(const ParameterNameDigest &digest) {
    const std::optional<std::string> key = keyForDigest(digest);
    // Callers read by digest only after has(digest); a digest that no key
    // produced has no text to name.
    if (!key) throw std::runtime_error("key (unknown digest) not found");
    return get<T>(*key);
}

#define KELVARO_INSTANTIATE_GET(...)                                                       \
    template __VA_ARGS__ ParameterParser::get<__VA_ARGS__>(const std::string &);           \
    template __VA_ARGS__ ParameterParser::get<__VA_ARGS__>(const ParameterNameDigest &);
KELVARO_INSTANTIATE_GET(bool)
KELVARO_INSTANTIATE_GET(int)
KELVARO_INSTANTIATE_GET(unsigned int)
KELVARO_INSTANTIATE_GET(float)
KELVARO_INSTANTIATE_GET(double)
KELVARO_INSTANTIATE_GET(std::string)
KELVARO_INSTANTIATE_GET(std::vector<int>)
KELVARO_INSTANTIATE_GET(std::vector<double>)
KELVARO_INSTANTIATE_GET(std::vector<std::string>)
#undef KELVARO_INSTANTIATE_GET

void ParameterParser::warnDeprecated(const std::string &key, const std::string &reason) {
    if (!has(key)) return;
    util::warnf("the '%s' parameter is deprecated%s%s", key.c_str(), reason.empty() ? "" : ": ",
        reason.c_str());
    state->readKeys.insert(key);
}

std::set<std::string> ParameterParser::unreadKeys() const {
    std::set<std::string> unread;
    for (const auto &entry : state->values) {
        if (state->readKeys.count(entry.first) == 0) unread.insert(entry.first);
    }
    for (const auto &entry : state->yamlRoot) {
        if (state->readKeys.count(entry.first) == 0) unread.insert(entry.first);
    }
    return unread;
}

void ParameterParser::checkUnused() const {
    const std::set<std::string> unread = unreadKeys();
    if (unread.empty()) return;
    std::string message = "invalid parameter(s):";
    for (const std::string &key : unread) message += " " + key;
    throw std::runtime_error(message);
}

} // namespace kelvaro
