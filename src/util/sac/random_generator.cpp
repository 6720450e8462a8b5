#include "util/sac/random_generator.hpp"

#include "util/error.hpp"

namespace kelvaro {
namespace util {
namespace sac {

std::uint32_t RandomGenerator::uniformIndex(std::uint32_t count) {
    KELVARO_ASSERT(count > 0, 7301);
    // Largest multiple of count that fits in 2^32, as a 64-bit value.
    const std::uint64_t range = std::uint64_t(1) << 32;
    const std::uint64_t limit = range - range % count;
    while (true) {
        const std::uint64_t u = engine_();
        if (u < limit) return static_cast<std::uint32_t>(u % count);
    }
}

} // namespace sac
} // namespace util
} // namespace kelvaro
