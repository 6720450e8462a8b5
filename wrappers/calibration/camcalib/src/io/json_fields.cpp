// Field-naming readers of the calibration's JSON inputs.

#include "camcalib/io/json_fields.hpp"

#include <cmath>

#include "camcalib/utils/assert.hpp"

namespace camcalib {

using json = nlohmann::json;

namespace {

// The phrase completes "is ..." in wrongKind's message, so it carries its own article. Integers
// and floats both count as "a number"; type_name() is left for the kinds not tested above, such as
// binary.
std::string kindOf(const json &value) {
    if (value.is_number()) return "a number";
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "a boolean";
    if (value.is_string()) return "a string";
    if (value.is_array()) return "an array";
    if (value.is_object()) return "an object";
    return value.type_name();
}

[[noreturn]] void wrongKind(const json &value, const std::string &path, const char *expected) {
    throw JsonFieldError(path, "is " + kindOf(value) + ", not " + expected);
}

} // namespace

// what() joins both parts, as in "field `a.b` is missing", while the members keep them apart for a
// catcher.
JsonFieldError::JsonFieldError(const std::string &field, const std::string &problem)
    : std::runtime_error("field `" + field + "` " + problem), field(field), problem(problem) {}

// A top-level key has an empty parent and gets no leading dot: "" and "b" give "b", "a" and "b"
// give "a.b".
std::string fieldPath(const std::string &parent, const char *key) {
    return parent.empty() ? std::string(key) : parent + "." + key;
}

std::string fieldPath(const std::string &parent, std::size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

// Null means the key is absent; a key holding JSON null still gives a pointer. The result points
// into `value`, so it must not outlive it.
const json *optionalField(const json &value, const std::string &path, const char *key) {
    if (!value.is_object()) wrongKind(value, path.empty() ? "(top level)" : path, "an object");
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

const json &requiredField(const json &value, const std::string &path, const char *key) {
    const json *found = optionalField(value, path, key);
    // The path names the absent key itself, not the object that lacks it.
    if (!found) throw JsonFieldError(fieldPath(path, key), "is missing");
    return *found;
}

double numberValue(const json &value, const std::string &path) {
    if (!value.is_number()) wrongKind(value, path, "a number");
    const double number = value.get<double>();
    // The parser turns a number beyond the double range into infinity.
    if (!std::isfinite(number)) throw JsonFieldError(path, "is not a finite number");
    return number;
}

const json &arrayValue(const json &value, const std::string &path, std::size_t size, bool atLeast) {
    if (!value.is_array()) wrongKind(value, path, "an array");
    // With size 3, four elements pass if atLeast is set and are refused otherwise.
    if (atLeast ? value.size() < size : value.size() != size) {
        throw JsonFieldError(path, "has " + std::to_string(value.size()) + " elements, expected "
            + (atLeast ? "at least " : "") + std::to_string(size));
    }
    return value;
}

std::string stringValue(const json &value, const std::string &path) {
    if (!value.is_string()) wrongKind(value, path, "a string");
    return value.get<std::string>();
}

// Nothing is converted: 0, 1 and "true" are refused.
bool booleanValue(const json &value, const std::string &path) {
    if (!value.is_boolean()) wrongKind(value, path, "a boolean");
    return value.get<bool>();
}

void throwFieldError(const std::string &file, std::size_t line, const JsonFieldError &error) {
    const std::string where = line > 0 ? file + " line " + std::to_string(line) : file;
    throwCalibrationMessage(where + ": " + error.what());
}

} // namespace camcalib
