/*
 * Packs the second draw's 32 bits above the first draw's top 21 and scales by 2^-53.
 */
#include "util/uniform_random.hpp"

#include <cmath>

namespace kelvaro {
namespace util {

double uniformRandom01(std::mt19937 &engine) {
    const double a = static_cast<double>(engine());
    const double b = static_cast<double>(engine());
    return (b * 2097152.0 + std::floor(a / 2048.0)) * (1.0 / 9007199254740992.0);
}

} // namespace util
} // namespace kelvaro
