#ifndef KELVARO_TESTS_SUPPORT_PARAMETER_TABLES_HPP
#define KELVARO_TESTS_SUPPORT_PARAMETER_TABLES_HPP

// The key tables and whole-record fixtures of the parameter tests, generated
// from the same definition tables as the record itself (so a key added to a
// table is covered without touching the tests) and compiled once here.

#include <cstddef>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"

namespace kelvaro {
namespace test {

// One line of a definition file as the X-macros see it.
struct KeyTableEntry {
    std::string name;
    std::string type; // "enum" for enumerated keys, empty for deprecated ones
    bool deprecated = false;
    std::vector<std::string> enumNames;
};

const std::vector<KeyTableEntry> &mainTableEntries();
const std::vector<KeyTableEntry> &trackerTableEntries();
const std::vector<KeyTableEntry> &slamTableEntries();

// A record in which every keyed field holds a value other than its default,
// together with the YAML text that sets exactly those values.
struct NonDefaultConfiguration {
    odometry::Parameters expected;
    std::string yaml;
    std::size_t keyCount = 0;
};

NonDefaultConfiguration nonDefaultConfiguration();

// The names of the block fields in which two records differ, prefixed with
// their block ("odometry.", "tracker.", "slam.").
std::vector<std::string> differingFields(const odometry::Parameters &a, const odometry::Parameters &b);

// As differingFields, without the two preset lists, which a text that names
// presets also stores.
std::vector<std::string> differingSettings(const odometry::Parameters &a, const odometry::Parameters &b);

} // namespace test
} // namespace kelvaro

#endif
