#ifndef KELVARO_TESTS_PARAMETERS_KEY_TABLE_TEST_UTIL_HPP
#define KELVARO_TESTS_PARAMETERS_KEY_TABLE_TEST_UTIL_HPP

// Helpers for checking one block of the parameter key table against values
// written down independently of the definition files.

#include <cctype>
#include <cstddef>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/parameter_tables.hpp"

namespace kelvaro {
namespace test {

inline std::vector<std::string> tableKeyNames(const std::vector<KeyTableEntry> &entries) {
    std::vector<std::string> names;
    for (const KeyTableEntry &entry : entries) {
        if (!entry.deprecated) names.push_back(entry.name);
    }
    return names;
}

inline const KeyTableEntry *findEntry(const std::vector<KeyTableEntry> &entries,
                                      const std::string &name) {
    for (const KeyTableEntry &entry : entries) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// The block fills the positions firstPosition..lastPosition with its keys, and
// no name, deprecated ones included, appears twice.
inline void expectKeysFillPositionsWithDistinctNames(const std::vector<KeyTableEntry> &entries,
                                                     int firstPosition, int lastPosition) {
    EXPECT_EQ(tableKeyNames(entries).size(),
              static_cast<std::size_t>(lastPosition - firstPosition + 1));
    std::set<std::string> names;
    for (const KeyTableEntry &entry : entries) {
        EXPECT_TRUE(names.insert(entry.name).second) << "repeated key " << entry.name;
    }
}

// Keys are found by name alone, so no key or deprecated key of a block may
// repeat one of another block.
inline void expectNoSharedNames(const std::vector<KeyTableEntry> &entries,
                                const std::vector<KeyTableEntry> &otherEntries) {
    for (const KeyTableEntry &entry : entries) {
        EXPECT_EQ(findEntry(otherEntries, entry.name), nullptr) << entry.name;
    }
}

// A key whose default is known: its table position, name, field and value.
template <class Block, class Value> struct DefaultCase {
    int position;
    const char *name;
    Value Block::*field;
    Value expected;
};

// Checks the default of every case and that the key sits at its position.
template <class Block, class Value>
void expectDefaults(const Block &block, const std::vector<DefaultCase<Block, Value>> &cases,
                    const std::vector<std::string> &keyNames, int firstPosition) {
    for (const DefaultCase<Block, Value> &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.position));
        EXPECT_EQ(block.*(c.field), c.expected);
        const std::size_t index = static_cast<std::size_t>(c.position - firstPosition);
        ASSERT_LT(index, keyNames.size());
        EXPECT_EQ(keyNames[index], c.name);
    }
}

// As above, given the block's table: the listed keys are also not enumerated.
template <class Block, class Value>
void expectDefaults(const Block &block, const std::vector<DefaultCase<Block, Value>> &cases,
                    const std::vector<KeyTableEntry> &entries, int firstPosition) {
    expectDefaults(block, cases, tableKeyNames(entries), firstPosition);
    for (const DefaultCase<Block, Value> &c : cases) {
        const KeyTableEntry *entry = findEntry(entries, c.name);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_TRUE(entry->enumNames.empty()) << c.name;
    }
}

// An enumerated key: default code, number of allowed names and the names the
// rest of the system relies on (position, text).
template <class Block> struct EnumCase {
    int position;
    const char *name;
    int Block::*field;
    int expectedCode;
    std::size_t nameCount;
    std::vector<std::pair<std::size_t, std::string>> fixedNames;
};

template <class Block>
void expectEnumDefaults(const Block &block, const std::vector<EnumCase<Block>> &cases,
                        const std::vector<KeyTableEntry> &entries, int firstPosition) {
    const std::vector<std::string> keyNames = tableKeyNames(entries);
    for (const EnumCase<Block> &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.position));
        EXPECT_EQ(block.*(c.field), c.expectedCode);
        const std::size_t index = static_cast<std::size_t>(c.position - firstPosition);
        ASSERT_LT(index, keyNames.size());
        EXPECT_EQ(keyNames[index], c.name);
        const KeyTableEntry *entry = findEntry(entries, c.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->type, "enum");
        ASSERT_EQ(entry->enumNames.size(), c.nameCount);
        EXPECT_LT(static_cast<std::size_t>(c.expectedCode), c.nameCount);
        for (const auto &fixed : c.fixedNames) {
            EXPECT_EQ(entry->enumNames.at(fixed.first), fixed.second);
        }
    }
}

// A deprecated key and the number of table keys (of the whole table) before it.
struct DeprecatedPlacement {
    std::string name;
    int tableKeysBefore;
    bool operator==(const DeprecatedPlacement &other) const {
        return name == other.name && tableKeysBefore == other.tableKeysBefore;
    }
};

inline std::ostream &operator<<(std::ostream &out, const DeprecatedPlacement &placement) {
    return out << placement.name << "@" << placement.tableKeysBefore;
}

inline std::vector<DeprecatedPlacement>
deprecatedPlacements(const std::vector<KeyTableEntry> &entries, int firstPosition) {
    std::vector<DeprecatedPlacement> placements;
    int keysBefore = firstPosition;
    for (const KeyTableEntry &entry : entries) {
        if (entry.deprecated) {
            placements.push_back({entry.name, keysBefore});
        } else {
            ++keysBefore;
        }
    }
    return placements;
}

// The setter upper-cases the text before comparing, so an allowed name with a
// lower-case letter could never match; duplicates would shadow each other.
inline void expectUsableEnumNames(const std::vector<KeyTableEntry> &entries) {
    for (const KeyTableEntry &entry : entries) {
        if (entry.type != "enum") continue;
        SCOPED_TRACE(entry.name);
        EXPECT_GE(entry.enumNames.size(), 2u);
        EXPECT_LE(entry.enumNames.size(), 9u);
        for (std::size_t i = 0; i < entry.enumNames.size(); ++i) {
            const std::string &name = entry.enumNames[i];
            std::string upper = name;
            for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_FALSE(name.empty());
            EXPECT_EQ(name, upper);
            for (std::size_t j = 0; j < i; ++j) EXPECT_NE(entry.enumNames[j], name);
        }
    }
}

} // namespace test
} // namespace kelvaro

#endif
