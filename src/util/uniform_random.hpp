#ifndef KELVARO_UTIL_UNIFORM_RANDOM_HPP
#define KELVARO_UTIL_UNIFORM_RANDOM_HPP

#include <random>

namespace kelvaro {
namespace util {

// 53 random bits from two draws, in [0, 1). Written out so that the sequence
// is the same with every standard library (std::uniform_real_distribution's
// is not).
double uniformRandom01(std::mt19937 &engine);

} // namespace util
} // namespace kelvaro

#endif
