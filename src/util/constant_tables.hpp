#ifndef KELVARO_UTIL_CONSTANT_TABLES_HPP
#define KELVARO_UTIL_CONSTANT_TABLES_HPP

// Read-only tables built once when the library is loaded and shared by every
// thread without locks.

#include <cstddef>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvaro {
namespace util {

// 0.95 quantiles of the chi-square distribution indexed by degrees of freedom:
// 201 entries, entry 0 is 0 and entry k (1..200) the x with P(k/2, x/2) = 0.95.
// Measurement gates reject a squared Mahalanobis distance larger than the entry.
extern const std::vector<double> chiSquared95Quantiles;

// Checked read of `chiSquared95Quantiles`: more than 200 degrees of freedom
// throws std::out_of_range("invalid vector subscript").
double chiSquared95Quantile(std::size_t degreesOfFreedom);

// Record layouts of stored binary feature data: "64Bfffffii" -> 0, "64BfffBB" -> 1.
extern const std::map<std::string, std::int32_t> binaryLayoutCodes;

// Checked lookup: an unknown layout throws std::out_of_range("invalid map<K, T> key").
std::int32_t binaryLayoutCode(const std::string &layout);

// Short names of the EKF state blocks by their enumeration value 0..8:
// POS, VEL, ORI, BGA, BAA, BMA, BAT, SFT, CAM.
extern const std::unordered_map<int, std::string> ekfVariableNames;

// Checked lookup: a value outside 0..8 throws
// std::out_of_range("invalid unordered_map<K, T> key").
const std::string &ekfVariableName(int variable);

// Iso-surface case tables. Unlike the tables above they are storage that the
// mesher fills before its first use; at load they are zeroed or empty.
struct SquareCase {
    // Number of segments in `edgePairs` (0, 1 or 2); each is (entry, exit) edge.
    std::int32_t edgeCount;
    std::int32_t edgePairs[2][2];
};
using EdgeLoop = std::vector<int>;
// One record per combination of the four corner signs of a square face.
extern std::array<SquareCase, 16> squareCaseTable;
extern std::array<SquareCase, 32> squareFullCaseTable;
// One list of edge loops per combination of the eight corner signs of a cube.
extern std::vector<std::vector<EdgeLoop>> cubeCaseTable;
extern std::vector<std::vector<EdgeLoop>> cubeFullCaseTable;
// Entry of `cubeFullCaseTable` for every corner-and-face sign combination
// (face bits << 8 | corner bits).
extern std::array<std::int32_t, 1 << 14> cubeFullCaseIndex;

} // namespace util
} // namespace kelvaro

#endif
