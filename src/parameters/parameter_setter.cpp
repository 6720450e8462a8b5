/*
 * Turns JSON or YAML text into values in a Parameters object, driven by one table of keys
 * generated from the parameter definition includes. Each loader fills a local parser, applies the
 * presets the text names, then walks the table and writes every live key the text holds through
 * that entry's field accessor. The table is built on first use and only read afterwards; its order
 * is the order of the includes. Failures leave as exceptions, and whatever was stored before the
 * throw stays in the object.
 */
#include "parameters/parameter_setter.hpp"

#include <initializer_list>
#include <istream>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <yaml-cpp/exceptions.h>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_presets.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/string_util.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// Selects both the type asked of the parser and the pointer cast in storeValue, so the two must
// agree for each enumerator. Enumerated is text in the input but an int in the field; Deprecated
// has no field at all.
enum class ValueType {
    Bool,
    Int,
    Unsigned,
    Float,
    Double,
    String,
    IntList,
    DoubleList,
    StringList,
    Enumerated,
    Deprecated,
};

// The value type follows from the field's declared type, so the cast in
// storeValue always matches the field it writes.
template <typename T> struct ValueTypeOf;
// The primary template has no definition, so a parameter declared with a type not listed here
// fails to compile instead of getting a wrong cast.
template <> struct ValueTypeOf<bool> { static constexpr ValueType value = ValueType::Bool; };
template <> struct ValueTypeOf<int> { static constexpr ValueType value = ValueType::Int; };
template <> struct ValueTypeOf<unsigned> { static constexpr ValueType value = ValueType::Unsigned; };
template <> struct ValueTypeOf<float> { static constexpr ValueType value = ValueType::Float; };
template <> struct ValueTypeOf<double> { static constexpr ValueType value = ValueType::Double; };
template <> struct ValueTypeOf<std::string> { static constexpr ValueType value = ValueType::String; };
template <> struct ValueTypeOf<std::vector<int>> { static constexpr ValueType value = ValueType::IntList; };
template <> struct ValueTypeOf<std::vector<double>> {
    static constexpr ValueType value = ValueType::DoubleList;
};
template <> struct ValueTypeOf<std::vector<std::string>> {
    static constexpr ValueType value = ValueType::StringList;
};

using FieldAccess = void *(*)(Parameters &parameters);

// One key of the table. Keys are known only by their name digests; deprecated
// keys keep their text because they are warned about by name.
struct KeyEntry {
    ValueType type;
    ParameterNameDigest digest;
    // Null for deprecated keys, so check the type before calling it.
    FieldAccess field;
    // Enumerated keys: the accepted (upper-case) names with the value each
    // stores, in comparison order, and the number of values.
    std::vector<std::pair<ParameterNameDigest, int>> allowedNames;
    // Counts values, not spellings: {"A|B", "C"} gives 2 here but three entries in allowedNames.
    std::size_t enumeratedValues;
    const char *deprecatedKey;
};

// Collects entries in call order, which becomes the order in which keys are applied and deprecated
// keys are reported.
class KeyTableBuilder {
public:
    void key(ValueType type, const char *name, FieldAccess field) {
        entries.push_back(KeyEntry{type, parameterNameDigest(name), field, {}, 0, nullptr});
    }

    void enumerated(const char *name, std::initializer_list<const char *> allowedNames,
        FieldAccess field) {
        KeyEntry entry{ValueType::Enumerated, parameterNameDigest(name), field, {}, allowedNames.size(), nullptr};
        // "A|B" lists two spellings of one value.
        int value = 0;
        std::vector<std::string> spellings;
        for (const char *allowed : allowedNames) {
            // The vector is reused between values; emptying it keeps one value's spellings from
            // being registered again under the next number.
            spellings.clear();
            util::splitString(allowed, spellings, '|');
            for (const std::string &spelling : spellings) {
                // With {"A|B", "C"}, A and B both map to 0 and C to 1. The number is the position
                // in the list, so inserting or reordering names in a definition changes what is
                // stored.
                entry.allowedNames.emplace_back(parameterNameDigest(spelling), value);
            }
            ++value;
        }
        entries.push_back(std::move(entry));
    }

    // The digest stays default-constructed, so code that needs one must compute it from the text.
    void deprecated(const char *name) {
        entries.push_back(KeyEntry{ValueType::Deprecated, {}, nullptr, {}, 0, name});
    }

    std::vector<KeyEntry> entries;
};

std::vector<KeyEntry> buildKeyTable() {
    KeyTableBuilder table;
// The lambda captures nothing, which lets it convert to a plain function pointer. Arguments after
// the name are accepted but ignored here.
#define KELVARO_PARAMETER(type, name, ...)                                                         \
    table.key(ValueTypeOf<type>::value, #name,                                                     \
        [](Parameters &p) -> void * { return &p.KELVARO_BLOCK.name; });
// The variadic arguments are the accepted names. The assertion matters because storeValue writes
// through an int pointer, which the void pointer would otherwise let through for any field type.
#define KELVARO_ENUM_PARAMETER(name, defaultValue, ...)                                            \
    table.enumerated(#name, {__VA_ARGS__}, [](Parameters &p) -> void * {                           \
        static_assert(std::is_same<decltype(p.KELVARO_BLOCK.name), int>::value, "enum field");     \
        return &p.KELVARO_BLOCK.name;                                                              \
    });
#define KELVARO_DEPRECATED_PARAMETER(name) table.deprecated(#name);

// Names the member of Parameters that holds the fields of the next include. The macros above
// expand it at each use, so it has to be redefined before every include.
#define KELVARO_BLOCK odometry
#include "codegen/parameter_definitions_main.inc"
#undef KELVARO_BLOCK
#define KELVARO_BLOCK tracker
#include "codegen/parameter_definitions_tracker.inc"
#undef KELVARO_BLOCK
#define KELVARO_BLOCK slam
#include "codegen/parameter_definitions_slam.inc"
#undef KELVARO_BLOCK

#undef KELVARO_PARAMETER
#undef KELVARO_ENUM_PARAMETER
#undef KELVARO_DEPRECATED_PARAMETER
    // A member of a local is not moved implicitly on return; without the move the whole vector
    // would be copied.
    return std::move(table.entries);
}

// Digests are computed once, on first use.
const std::vector<KeyEntry> &keyTable() {
    static const std::vector<KeyEntry> table = buildKeyTable();
    return table;
}

// Upper-cases the text before taking its digest, so input matches in any letter case, while a
// definition spelled with lower-case letters could never match. The first equal digest wins if a
// spelling is listed twice.
int matchEnumerated(const KeyEntry &entry, ParameterParser &parser) {
    const std::string upper = util::toUpper(parser.get<std::string>(entry.digest));
    const ParameterNameDigest upperDigest = parameterNameDigest(upper);
    for (const auto &allowed : entry.allowedNames) {
        if (allowed.first == upperDigest) return allowed.second;
    }
    throw std::invalid_argument(
        "Unknown parameter for " + parser.keyForDigest(entry.digest).value_or("") + ": " + upper);
}

// Supplies the end of the "is not ..." message in applyParameters. An enumerated key gets here
// only when its value cannot be read as text, since an unknown name raises a different exception.
const char *valueTypeName(ValueType type) {
    switch (type) {
    case ValueType::Bool: return "a boolean";
    case ValueType::Int: return "an integer";
    case ValueType::Unsigned: return "an unsigned integer";
    case ValueType::Float:
    case ValueType::Double: return "a number";
    case ValueType::String:
    case ValueType::Enumerated: return "a text";
    case ValueType::IntList: return "a list of integers";
    case ValueType::DoubleList: return "a list of numbers";
    case ValueType::StringList: return "a list of texts";
    case ValueType::Deprecated: break;
    }
    return "a value";
}

// Must not be given a deprecated entry, because the accessor is called before the type is
// examined. If the parser throws, the assignment has not happened and the field keeps its earlier
// value.
void storeValue(const KeyEntry &entry, Parameters &parameters, ParameterParser &parser) {
    void *field = entry.field(parameters);
    const ParameterNameDigest &d = entry.digest;
    switch (entry.type) {
    case ValueType::Bool: *static_cast<bool *>(field) = parser.get<bool>(d); return;
    case ValueType::Int: *static_cast<int *>(field) = parser.get<int>(d); return;
    case ValueType::Unsigned: *static_cast<unsigned *>(field) = parser.get<unsigned>(d); return;
    case ValueType::Float: *static_cast<float *>(field) = parser.get<float>(d); return;
    case ValueType::Double: *static_cast<double *>(field) = parser.get<double>(d); return;
    case ValueType::String: *static_cast<std::string *>(field) = parser.get<std::string>(d); return;
    case ValueType::IntList:
        *static_cast<std::vector<int> *>(field) = parser.get<std::vector<int>>(d);
        return;
    case ValueType::DoubleList:
        *static_cast<std::vector<double> *>(field) = parser.get<std::vector<double>>(d);
        return;
    case ValueType::StringList:
        *static_cast<std::vector<std::string> *>(field) = parser.get<std::vector<std::string>>(d);
        return;
    case ValueType::Enumerated: *static_cast<int *>(field) = matchEnumerated(entry, parser); return;
    case ValueType::Deprecated: break;
    }
    KELVARO_FAIL(1031);
}

} // namespace

// Applies presets in the order the list names them, so a later one overrides an earlier one where
// both set a field. A missing list key changes nothing. The name "none" is accepted without a
// matching preset, but does not undo others in the list. An unknown name throws after the presets
// before it have already been stored.
void applyParameterSets(Parameters &parameters, ParameterParser &parser, const std::string &listKey) {
    if (!parser.has(listKey)) return;
    const std::vector<std::string> names = parser.get<std::vector<std::string>>(listKey);
    for (const std::string &name : names) {
        // Exact, case-sensitive match; every preset is tried, also after a match.
        const ParameterNameDigest nameDigest = parameterNameDigest(name);
        bool selected = false;
        for (const ParameterPreset &preset : parameterPresets()) {
            if (preset.nameDigest == nameDigest) {
                preset.apply(parameters);
                selected = true;
            }
        }
        if (name == "none") continue;
        if (!selected) throw std::invalid_argument("Unknown parameter set: " + name);
    }
}

void applyParameters(Parameters &parameters, ParameterParser &parser) {
    // Presets first, so that any key in the text overrides what they set.
    applyParameterSets(parameters, parser, "parameterSets");
    // Runs second, so its presets win over those from "parameterSets" on shared fields.
    applyParameterSets(parameters, parser, "extendParameterSets");
    for (const KeyEntry &entry : keyTable()) {
        if (entry.type == ValueType::Deprecated) {
            parser.warnDeprecated(entry.deprecatedKey, "");
        } else if (parser.has(entry.digest)) {
            // Only yaml-cpp exceptions are reworded; the std::invalid_argument from
            // matchEnumerated passes through with its own text.
            try {
                storeValue(entry, parameters, parser);
            } catch (const YAML::Exception &e) {
                // The library's own text ("bad conversion" at a line of the
                // merged text) names neither the key nor what it wants.
                const std::string key = parser.keyForDigest(entry.digest).value_or("?");
                std::string value;
                // Reading the value back as text can itself throw, and must not replace the error
                // being reported. For an integer key k holding abc, the result is: invalid value
                // for k: `abc` is not an integer (bad conversion).
                try {
                    value = "`" + parser.get<std::string>(entry.digest) + "` is";
                } catch (const YAML::Exception &) {
                    value = "it is"; // a list or map: no one text to show
                }
                throw std::invalid_argument("invalid value for " + key + ": " + value + " not " +
                    valueTypeName(entry.type) + " (" + e.msg + ")");
            }
        }
    }
}

// Fields that neither a preset nor a key sets keep their current values, so successive calls layer
// on top of each other. The unused-key check has to come last, since the keys are read during
// applyParameters.
void Parameters::setFromJson(std::istream &stream) {
    ParameterParser parser;
    parser.loadJson(stream);
    applyParameters(*this, parser);
    parser.checkUnused();
}

void Parameters::setFromYaml(std::istream &stream) {
    ParameterParser parser;
    parser.loadYaml(stream);
    applyParameters(*this, parser);
    parser.checkUnused();
}

// Tallies the key table without touching any Parameters object. Deprecated keys are left out of
// the key count and the per-type counts.
ParameterKeyTableSummary parameterKeyTableSummary() {
    ParameterKeyTableSummary summary;
    std::set<ParameterNameDigest> digests;
    for (const KeyEntry &entry : keyTable()) {
        if (entry.type == ValueType::Deprecated) {
            // Pairs the name with the number of live keys before it, which records its place in
            // the table: a deprecated key after three live ones is stored with 3.
            summary.deprecatedKeys.emplace_back(entry.deprecatedKey, summary.keys);
            // Computed from the text because the entry's own digest is left at its default, which
            // would make all deprecated keys count as one name.
            digests.insert(parameterNameDigest(entry.deprecatedKey));
            continue;
        }
        ++summary.keys;
        digests.insert(entry.digest);
        switch (entry.type) {
        case ValueType::Bool: ++summary.boolKeys; break;
        case ValueType::Int: ++summary.intKeys; break;
        case ValueType::Unsigned: ++summary.unsignedKeys; break;
        case ValueType::Float: ++summary.floatKeys; break;
        case ValueType::Double: ++summary.doubleKeys; break;
        case ValueType::String: ++summary.stringKeys; break;
        case ValueType::IntList: ++summary.intListKeys; break;
        case ValueType::DoubleList: ++summary.doubleListKeys; break;
        case ValueType::StringList: ++summary.stringListKeys; break;
        case ValueType::Enumerated:
            ++summary.enumeratedKeys;
            summary.enumeratedNameCounts.push_back(entry.enumeratedValues);
            break;
        case ValueType::Deprecated: break;
        }
    }
    // Includes deprecated names, so it equals the live keys plus the deprecated ones exactly when
    // no digest occurs twice.
    summary.distinctNames = digests.size();
    return summary;
}

} // namespace odometry
} // namespace kelvaro
