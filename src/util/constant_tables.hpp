#ifndef KELVARO_UTIL_CONSTANT_TABLES_HPP
#define KELVARO_UTIL_CONSTANT_TABLES_HPP

// Read-only tables built once when the library is loaded and shared by every
// thread without locks.

#include <cstddef>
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

} // namespace util
} // namespace kelvaro

#endif
