#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "parameters/parameters.hpp"
#include "support/parameter_tables.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::test::differingFields;
using testing::IsEmpty;

// A text that sets every key of the table to a value other than its default
// must be consumed completely and land, field by field, where it belongs: a
// key missing from the setter, stored into the wrong field or converted with
// the wrong type shows up here.
TEST(ParameterKeyTable, EveryKeyIsReadAndStoredInItsField) {
    const auto configuration = kelvaro::test::nonDefaultConfiguration();
    EXPECT_EQ(757u, configuration.keyCount);

    Parameters record;
    std::istringstream text(configuration.yaml);
    ASSERT_NO_THROW(record.setFromYaml(text));
    EXPECT_THAT(differingFields(configuration.expected, record), IsEmpty());
    EXPECT_EQ(configuration.keyCount, differingFields(Parameters(), record).size());
}

} // namespace
