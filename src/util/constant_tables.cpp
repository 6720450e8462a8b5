#include "util/constant_tables.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kelvaro {
namespace util {
namespace {

using Real = long double;

// Upper regularised incomplete gamma Q(a, y) by the continued fraction
// Q = e^-y y^a / Gamma(a) * 1 / (y + 1 - a - 1(1 - a) / (y + 3 - a - ...)),
// evaluated with the modified Lentz method. Valid for y > a + 1, which holds at
// every 0.95 quantile (the quantile lies above the mean 2a by more than 2).
Real upperGammaContinuedFraction(Real a, Real y) {
    const Real tiny = std::numeric_limits<Real>::min() / std::numeric_limits<Real>::epsilon();
    const Real eps = std::numeric_limits<Real>::epsilon();
    Real b = y + 1 - a;
    Real c = 1 / tiny;
    Real d = 1 / b;
    Real h = d;
    for (int i = 1; i < 10000; ++i) {
        const Real an = -i * (i - a);
        b += 2;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        const Real delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1) <= eps) break;
    }
    return std::exp(-y + a * std::log(y) - std::lgamma(a)) * h;
}

// Solves Q(k/2, x/2) = 0.05 for x by Newton steps from the Wilson-Hilferty
// approximation, kept inside a shrinking bracket. Long double keeps the final
// double within a few ulps.
double chiSquareUpperQuantile(int k) {
    const Real a = Real(k) / 2;
    const Real tail = Real(0.05L);
    const Real z = 1.6448536269514722L; // standard normal 0.95 quantile
    const Real c = Real(2) / (9 * Real(k));
    const Real wh = k * std::pow(1 - c + z * std::sqrt(c), 3);
    Real y = wh / 2;
    Real lo = a + 1; // Q(a, a + 1) > 0.05 for every k here
    Real hi = 4 * a + 20;
    for (int i = 0; i < 200; ++i) {
        if (y <= lo || y >= hi) y = (lo + hi) / 2;
        const Real f = upperGammaContinuedFraction(a, y) - tail;
        // Q falls with y: a positive residual means the root lies above y.
        if (f > 0) lo = y;
        else hi = y;
        const Real density = std::exp(-y + (a - 1) * std::log(y) - std::lgamma(a));
        const Real step = f / density;
        y += step;
        if (std::fabs(step) <= y * 4 * std::numeric_limits<Real>::epsilon()) break;
    }
    return static_cast<double>(2 * y);
}

std::vector<double> buildChiSquareTable() {
    std::vector<double> table(201, 0.0);
    for (int k = 1; k <= 200; ++k) table[k] = chiSquareUpperQuantile(k);
    return table;
}

} // namespace

const std::vector<double> chiSquared95Quantiles = buildChiSquareTable();

double chiSquared95Quantile(std::size_t degreesOfFreedom) {
    if (degreesOfFreedom >= chiSquared95Quantiles.size()) throw std::out_of_range("invalid vector subscript");
    return chiSquared95Quantiles[degreesOfFreedom];
}

const std::map<std::string, std::int32_t> binaryLayoutCodes = {
    {"64Bfffffii", 0},
    {"64BfffBB", 1},
};

std::int32_t binaryLayoutCode(const std::string &layout) {
    const auto it = binaryLayoutCodes.find(layout);
    if (it == binaryLayoutCodes.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

const std::unordered_map<int, std::string> ekfVariableNames = {
    {0, "POS"},
    {1, "VEL"},
    {2, "ORI"},
    {3, "BGA"},
    {4, "BAA"},
    {5, "BMA"},
    {6, "BAT"},
    {7, "SFT"},
    {8, "CAM"},
};

const std::string &ekfVariableName(int variable) {
    const auto it = ekfVariableNames.find(variable);
    if (it == ekfVariableNames.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}

std::array<SquareCase, 16> squareCaseTable{};
std::array<SquareCase, 32> squareFullCaseTable{};
std::vector<std::vector<EdgeLoop>> cubeCaseTable(256);
std::vector<std::vector<EdgeLoop>> cubeFullCaseTable;
std::array<std::int32_t, 1 << 14> cubeFullCaseIndex{};

} // namespace util
} // namespace kelvaro
