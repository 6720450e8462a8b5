#ifndef KELVARO_UTIL_SAC_RANDOM_GENERATOR_HPP
#define KELVARO_UTIL_SAC_RANDOM_GENERATOR_HPP

#include <cstdint>
#include <random>

namespace kelvaro {
namespace util {
namespace sac {

// Random source of the sample-consensus estimators. Each instance owns its own
// 32-bit Mersenne Twister, so an estimator seeded with a given value draws the
// same sequence on every run and on every thread. The index draw is written
// out instead of using std::uniform_int_distribution, whose sequence differs
// between standard libraries.
class RandomGenerator {
public:
    explicit RandomGenerator(std::uint32_t seed) : engine_(seed) {}

    void seed(std::uint32_t seed) { engine_.seed(seed); }
    // Next raw 32-bit output.
    std::uint32_t next() { return engine_(); }
    // Uniform integer in [0, count), unbiased (rejects the incomplete last
    // block of the 32-bit range). count must be positive.
    std::uint32_t uniformIndex(std::uint32_t count);

private:
    std::mt19937 engine_;
};

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
