#ifndef KELVARO_PARAMETERS_PARAMETER_SETTER_HPP
#define KELVARO_PARAMETERS_PARAMETER_SETTER_HPP

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro {

class ParameterParser;

namespace odometry {

struct Parameters;

// Applies the presets under `parameterSets`, then those under
// `extendParameterSets`, then every key of the key table that the parser holds,
// in table order. Unknown keys stay unread; the caller's checkUnused rejects
// them. On failure the record keeps what was stored before the failing step.
void applyParameters(Parameters &parameters, ParameterParser &parser);

// Applies, in list order, every preset named under `listKey`. "none" selects
// nothing; any other name that selects no preset throws std::invalid_argument
// "Unknown parameter set: <name>".
void applyParameterSets(Parameters &parameters, ParameterParser &parser, const std::string &listKey);

// Read-only counts of the key table, for checks of the generated definitions.
struct ParameterKeyTableSummary {
    std::size_t keys = 0; // every key with a field (deprecated keys not included)
    std::size_t boolKeys = 0;
    std::size_t intKeys = 0;
    std::size_t unsignedKeys = 0;
    std::size_t floatKeys = 0;
    std::size_t doubleKeys = 0;
    std::size_t stringKeys = 0;
    std::size_t enumeratedKeys = 0;
    std::size_t intListKeys = 0;
    std::size_t doubleListKeys = 0;
    std::size_t stringListKeys = 0;
    // Allowed-name counts of the enumerated keys, in table order.
    std::vector<std::size_t> enumeratedNameCounts;
    // Distinct name digests among the keys and deprecated keys together; equals
    // keys + deprecatedKeys.size() when no name appears twice.
    std::size_t distinctNames = 0;
    // Each deprecated key with the number of table keys before it.
    std::vector<std::pair<std::string, std::size_t>> deprecatedKeys;
};

ParameterKeyTableSummary parameterKeyTableSummary();

} // namespace odometry
} // namespace kelvaro

#endif
