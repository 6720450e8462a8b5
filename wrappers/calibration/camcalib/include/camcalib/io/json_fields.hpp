#ifndef CAMCALIB_IO_JSON_FIELDS_HPP
#define CAMCALIB_IO_JSON_FIELDS_HPP

// Reading the fields of the calibration's JSON inputs (data.jsonl lines and
// base calibrations) so that every refusal names the field: a field is
// named by its path in the document, "cameras[1].focalLengthX" or
// "sensor.values[2]". The readers catch `JsonFieldError` and report it with
// the file (and line) through `throwFieldError`.

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace camcalib {

class JsonFieldError : public std::runtime_error {
public:
    // `problem` completes "field `<path>` ...", e.g. "is missing".
    JsonFieldError(const std::string &field, const std::string &problem);
    const std::string field;
    const std::string problem;
};

// "a.b" and "a[3]"; a member of the root is just its key.
std::string fieldPath(const std::string &parent, const char *key);
std::string fieldPath(const std::string &parent, std::size_t index);

// The member `key` of the object `value` (named `path`), or null when absent.
// `value` must be an object.
const nlohmann::json *optionalField(const nlohmann::json &value, const std::string &path, const char *key);
// The same, required.
const nlohmann::json &requiredField(const nlohmann::json &value, const std::string &path, const char *key);
// A finite number (JSON integers count).
double numberValue(const nlohmann::json &value, const std::string &path);
// An array of exactly `size` elements, or of at least `size` when `atLeast`.
const nlohmann::json &arrayValue(const nlohmann::json &value, const std::string &path, std::size_t size,
    bool atLeast = false);
std::string stringValue(const nlohmann::json &value, const std::string &path);
bool booleanValue(const nlohmann::json &value, const std::string &path);

// Fails under the calibration convention with "<file> line <n>: field
// `<path>` <problem>" (no line part when `line` is 0).
[[noreturn]] void throwFieldError(const std::string &file, std::size_t line, const JsonFieldError &error);

} // namespace camcalib

#endif
