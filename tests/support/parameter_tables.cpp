/*
 * Includes the same three definition tables several times, each time with the KELVARO_ macros
 * meaning something else: a key description, a field comparison, or an assignment with its YAML
 * line. Each meaning must be defined before the functions that include the tables and undefined
 * before the next one. The macros use the parameters and locals of the enclosing function by name
 * (a, b, prefix, out, expected, defaults, yaml, count), so these names must change together.
 * nonDefaultConfiguration runs the three change functions over one stream and one counter.
 */
#include "support/parameter_tables.hpp"

#include <cctype>
#include <climits>
#include <cstdio>
#include <sstream>
#include <utility>

namespace kelvaro {
namespace test {

// Expands the definitions currently included into a KeyTableEntry list.
#define KELVARO_TEST_PARAMETER(type, name, ...) kelvaro::test::KeyTableEntry{#name, #type, false, {}},
// The variadic part holds the accepted names and becomes enumNames; the default value is dropped.
// The trailing comma lets consecutive table lines form one initializer list.
#define KELVARO_TEST_ENUM_PARAMETER(name, defaultValue, ...)                                       \
    kelvaro::test::KeyTableEntry{#name, "enum", false, {__VA_ARGS__}},
#define KELVARO_TEST_DEPRECATED_PARAMETER(name) kelvaro::test::KeyTableEntry{#name, "", true, {}},

#define KELVARO_PARAMETER KELVARO_TEST_PARAMETER
#define KELVARO_ENUM_PARAMETER KELVARO_TEST_ENUM_PARAMETER
#define KELVARO_DEPRECATED_PARAMETER KELVARO_TEST_DEPRECATED_PARAMETER
// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<KeyTableEntry> &mainTableEntries() {
    static const std::vector<KeyTableEntry> entries = {
#include "codegen/parameter_definitions_main.inc"
    };
    return entries;
}
const std::vector<KeyTableEntry> &trackerTableEntries() {
    static const std::vector<KeyTableEntry> entries = {
#include "codegen/parameter_definitions_tracker.inc"
    };
    return entries;
}
const std::vector<KeyTableEntry> &slamTableEntries() {
    static const std::vector<KeyTableEntry> entries = {
#include "codegen/parameter_definitions_slam.inc"
    };
    return entries;
}
#undef KELVARO_PARAMETER
#undef KELVARO_ENUM_PARAMETER
#undef KELVARO_DEPRECATED_PARAMETER


namespace detail {

inline bool changed(bool v) { return !v; }
// Steps down at INT_MAX, because adding one there would be signed overflow. The unsigned version
// needs no such case: it wraps to 0, which still differs.
inline int changed(int v) { return v == INT_MAX ? v - 1 : v + 1; }
inline unsigned changed(unsigned v) { return v + 1u; }
// Adding one is lost to rounding once floats are spaced widely enough: 16777216.0f + 1.0f gives
// 16777216.0f again, so such a value is doubled instead.
inline float changed(float v) { return v + 1.0f != v ? v + 1.0f : v * 2.0f; }
inline double changed(double v) { return v + 1.0 != v ? v + 1.0 : v * 2.0; }
inline std::string changed(const std::string &v) { return v == "x" ? "y" : "x"; }
// Returns a one-element list that differs from the input by length or by its element: [3] gives
// [4], while [] and [1, 2] both give [1]. The scalar overloads must be declared above, since a
// template's lookup at instantiation would not find later ones for built-in types.
template <typename T> std::vector<T> changed(const std::vector<T> &v) {
    const T seed = v.size() == 1 ? v[0] : T();
    return {changed(seed)};
}

// The preset lists are keys too; their value must name presets, and "none"
// names none.
template <typename T> T changedKey(const std::string &key, const T &v) { return changed(v); }
// Being a non-template, this overload wins over the generic one for string lists, so the key name
// is looked at for them alone.
inline std::vector<std::string> changedKey(const std::string &key, const std::vector<std::string> &v) {
    if (key == "parameterSets" || key == "extendParameterSets") return {"none"};
    return changed(v);
}

inline std::string yamlValue(bool v) { return v ? "true" : "false"; }
inline std::string yamlValue(int v) { return std::to_string(v); }
inline std::string yamlValue(unsigned v) { return std::to_string(v); }
inline std::string yamlValue(float v) {
    char text[64];
    // Nine significant digits are enough to read any finite float back unchanged, and 17 do the
    // same for double below. 0.1f is written as 0.100000001.
    std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(v));
    return text;
}
inline std::string yamlValue(double v) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.17g", v);
    return text;
}
inline std::string yamlValue(const std::string &v) { return v; }
// Writes a YAML flow list such as [1, 2], and [] when empty. Elements go through the scalar
// overloads, which therefore have to come first.
template <typename T> std::string yamlValue(const std::vector<T> &v) {
    std::string text = "[";
    for (std::size_t i = 0; i < v.size(); ++i) text += (i ? ", " : "") + yamlValue(v[i]);
    return text + "]";
}

inline std::string lowerCase(std::string text) {
    // The cast to unsigned char is required: tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The last spelling of an enumerated name written "A|B".
inline std::string lastSpelling(const std::string &names) { return names.substr(names.rfind('|') + 1); }

} // namespace detail

// Asks only for operator== on the field type. A floating-point field that is NaN in both records
// is reported as differing, since NaN never equals itself.
#define KELVARO_PARAMETER(type, name, ...)                                                  \
    if (!(a.name == b.name)) out.push_back(prefix + #name);
#define KELVARO_ENUM_PARAMETER(name, ...)                                                   \
    if (a.name != b.name) out.push_back(prefix + #name);
// Stays defined until after changeSlam, so deprecated keys add nothing to the comparisons, the
// YAML or the key count.
#define KELVARO_DEPRECATED_PARAMETER(name)

inline void differingMain(const odometry::ParametersMain &a, const odometry::ParametersMain &b,
    const std::string &prefix, std::vector<std::string> &out) {
#include "codegen/parameter_definitions_main.inc"
}
inline void differingTracker(const odometry::ParametersTracker &a,
    const odometry::ParametersTracker &b, const std::string &prefix, std::vector<std::string> &out) {
#include "codegen/parameter_definitions_tracker.inc"
}
inline void differingSlam(const odometry::ParametersSlam &a, const odometry::ParametersSlam &b,
    const std::string &prefix, std::vector<std::string> &out) {
#include "codegen/parameter_definitions_slam.inc"
}

#undef KELVARO_PARAMETER
#undef KELVARO_ENUM_PARAMETER

// The names of the block fields in which two records differ, prefixed with
// their block ("odometry.", "tracker.", "slam.").
std::vector<std::string> differingFields(const odometry::Parameters &a, const odometry::Parameters &b) {
    std::vector<std::string> out;
    differingMain(a.odometry, b.odometry, "odometry.", out);
    differingTracker(a.tracker, b.tracker, "tracker.", out);
    differingSlam(a.slam, b.slam, "slam.", out);
    return out;
}

// As differingFields, without the two preset lists, which a text that names
// presets also stores.
std::vector<std::string> differingSettings(const odometry::Parameters &a, const odometry::Parameters &b) {
    std::vector<std::string> out;
    for (std::string &field : differingFields(a, b)) {
        // The names compared here include the block prefix that differingFields passes for the
        // main table; the two must stay in step.
        if (field != "odometry.parameterSets" && field != "odometry.extendParameterSets") {
            out.push_back(std::move(field));
        }
    }
    return out;
}

// Enumerated keys are written in lower case: the setter must match their
// names in any letter case.
#define KELVARO_PARAMETER(type, name, ...)                                                  \
    {                                                                                       \
        expected.name = detail::changedKey(#name, defaults.name);                                     \
        yaml << #name << ": " << detail::yamlValue(expected.name) << "\n";                  \
        ++count;                                                                            \
    }
// The enum value doubles as an index into names, so an enumerated key needs at least two names,
// listed in value order. With names "A|B" and "C", a default of 1 selects 0 and writes "b"; a
// default of 0 selects 1 and writes "c". A name without '|' is used whole, because npos + 1 wraps
// to 0.
#define KELVARO_ENUM_PARAMETER(name, defaultValue, ...)                                     \
    {                                                                                       \
        static const char *const names[] = {__VA_ARGS__};                                   \
        expected.name = defaults.name == 0 ? 1 : 0;                                         \
        yaml << #name << ": " << detail::lowerCase(detail::lastSpelling(names[expected.name])) << "\n";           \
        ++count;                                                                            \
    }

// Reads from a fresh default record rather than from expected, so the outcome does not depend on
// what expected held before.
inline void changeMain(odometry::ParametersMain &expected, std::ostream &yaml, std::size_t &count) {
    const odometry::ParametersMain defaults;
#include "codegen/parameter_definitions_main.inc"
}
inline void changeTracker(odometry::ParametersTracker &expected, std::ostream &yaml, std::size_t &count) {
    const odometry::ParametersTracker defaults;
#include "codegen/parameter_definitions_tracker.inc"
}
inline void changeSlam(odometry::ParametersSlam &expected, std::ostream &yaml, std::size_t &count) {
    const odometry::ParametersSlam defaults;
#include "codegen/parameter_definitions_slam.inc"
}

#undef KELVARO_PARAMETER
#undef KELVARO_ENUM_PARAMETER
#undef KELVARO_DEPRECATED_PARAMETER

// Keys are written without a block prefix, so all three tables share one flat YAML mapping, in
// table order. keyCount adds up over the three calls.
NonDefaultConfiguration nonDefaultConfiguration() {
    NonDefaultConfiguration result;
    std::ostringstream yaml;
    changeMain(result.expected.odometry, yaml, result.keyCount);
    changeTracker(result.expected.tracker, yaml, result.keyCount);
    changeSlam(result.expected.slam, yaml, result.keyCount);
    result.yaml = yaml.str();
    return result;
}

} // namespace test
} // namespace kelvaro
