/*
 * Checks constant lookup tables and the functions that guard access to them. The chi-square values
 * are compared with known quantiles and then put through upperTail, which recomputes the tail
 * probability without using the table. The lookup tests pair valid keys with ones just outside the
 * accepted set, and outOfRangeText reduces the resulting exception to its message. The last test
 * reads shared case tables in the state they have at load.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/error_text.hpp"
#include "util/constant_tables.hpp"

namespace {

using namespace kelvaro::util;

std::string outOfRangeText(const std::function<void()> &f) {
    return kelvaro::test::errorText<std::out_of_range>(f);
}

TEST(ChiSquareTable, KnownQuantiles) {
    // The index is the number of degrees of freedom, 0 to 200. Entry 0 holds 0.0, so k can be used
    // without an offset.
    ASSERT_EQ(201u, chiSquared95Quantiles.size());
    EXPECT_EQ(0.0, chiSquared95Quantiles[0]);
    const std::vector<std::pair<int, double>> known = {
        {1, 3.841458820694124},
        {2, 5.991464547107981},
        {3, 7.814727903251177},
        {10, 18.30703805327515},
        {100, 124.3421134040042},
        {200, 233.9942688923248},
    };
    for (const auto &[k, value] : known) {
        EXPECT_NEAR(value, chiSquared95Quantiles[k], value * 1e-14) << "k=" << k;
    }
}

// Closed forms of the chi-square upper tail, independent of how the table was
// built: for x = 2y, even k = 2n gives Q = e^-y sum_{i<n} y^i / i!, odd
// k = 2n + 1 gives Q = erfc(sqrt y) + e^-y sum_{i=1..n} y^(i-1/2) / Gamma(i+1/2).
long double upperTail(int k, long double x) {
    // For k = 2 and x = 5.991, y is 2.996, the even loop adds the single term 1, and e^-2.996
    // gives 0.05.
    const long double y = x / 2;
    long double sum = 0;
    if (k % 2 == 0) {
        long double term = 1;
        for (int i = 0; i < k / 2; ++i) {
            sum += term;
            // Turns y^i / i! into the next term, which avoids separate powers and factorials that
            // grow large by k = 200.
            term *= y / (i + 1);
        }
        return std::exp(-y) * sum;
    }
    long double term = std::sqrt(y) / std::tgamma(1.5L); // i = 1
    for (int i = 1; i <= (k - 1) / 2; ++i) {
        sum += term;
        // Uses Gamma(i + 3/2) = (i + 1/2) Gamma(i + 1/2). For k = 1 the loop does not run and erfc
        // alone gives the result.
        term *= y / (i + 0.5L);
    }
    return std::erfc(std::sqrt(y)) + std::exp(-y) * sum;
}

TEST(ChiSquareTable, EveryEntryHasTailProbabilityFivePercent) {
    for (int k = 1; k <= 200; ++k) {
        EXPECT_NEAR(0.05L, upperTail(k, chiSquared95Quantiles[k]), 1e-13L) << "k=" << k;
        // At k = 1 this compares with the zero in entry 0, so the whole table must rise strictly.
        EXPECT_LT(chiSquared95Quantiles[k - 1], chiSquared95Quantiles[k]) << "k=" << k;
    }
}

TEST(ChiSquareTable, CheckedAccess) {
    EXPECT_EQ(chiSquared95Quantiles[0], chiSquared95Quantile(0));
    EXPECT_EQ(chiSquared95Quantiles[200], chiSquared95Quantile(200));
    // 201 is the first index past the end; the largest size_t would become -1 if narrowed to a
    // signed index.
    for (std::size_t dof : {std::size_t(201), std::size_t(1000), std::numeric_limits<std::size_t>::max()}) {
        EXPECT_EQ("invalid vector subscript", outOfRangeText([dof] { chiSquared95Quantile(dof); }));
    }
}

TEST(LayoutCodes, CheckedLookup) {
    EXPECT_EQ(2u, binaryLayoutCodes.size());
    EXPECT_EQ(0, binaryLayoutCode("64Bfffffii"));
    EXPECT_EQ(1, binaryLayoutCode("64BfffBB"));
    // Keys must match exactly: a shortened key, other letter case or a trailing space is rejected.
    for (const char *unknown : {"64Bfffff", "", "64bfffbb", "64BfffBB "}) {
        EXPECT_EQ("invalid map<K, T> key", outOfRangeText([unknown] { binaryLayoutCode(unknown); })) << unknown;
    }
}

TEST(EkfVariableNames, CheckedLookup) {
    EXPECT_EQ(9u, ekfVariableNames.size());
    const std::vector<std::string> names = {"POS", "VEL", "ORI", "BGA", "BAA", "BMA", "BAT", "SFT", "CAM"};
    for (int v = 0; v < 9; ++v) EXPECT_EQ(names[v], ekfVariableName(v));
    for (int v : {-1, 9}) {
        EXPECT_EQ("invalid unordered_map<K, T> key", outOfRangeText([v] { ekfVariableName(v); }));
    }
}

} // namespace

namespace {

// The mesher relies on the sizes and on finding the tables zeroed or empty.
TEST(IsoSurfaceCaseTables, SizedAndEmptyAtLoad) {
    using namespace kelvaro::util;
    // These tables are shared, so the checks hold only while nothing earlier in the same process
    // has filled them.
    EXPECT_EQ(16u, squareCaseTable.size());
    EXPECT_EQ(32u, squareFullCaseTable.size());
    for (const SquareCase &c : squareCaseTable) {
        EXPECT_EQ(0, c.edgeCount);
        EXPECT_EQ(0, c.edgePairs[0][0] | c.edgePairs[0][1] | c.edgePairs[1][0] | c.edgePairs[1][1]);
    }
    EXPECT_EQ(256u, cubeCaseTable.size());
    for (const auto &loops : cubeCaseTable) EXPECT_TRUE(loops.empty());
    EXPECT_TRUE(cubeFullCaseTable.empty());
}

} // namespace
