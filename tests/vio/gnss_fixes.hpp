#ifndef KELVARO_TESTS_VIO_GNSS_FIXES_HPP
#define KELVARO_TESTS_VIO_GNSS_FIXES_HPP

// What the GNSS tests on the rendered walk share: where the walk lies on
// the globe and how a receiver hands its fixes over.

#include "kelvaro/vio.hpp"

namespace kelvaro {
namespace test {
namespace gnss_fixes {

inline const WgsCoordinates GNSS_ORIGIN{60.17, 24.94, 12.0};
inline constexpr double FIX_RATE = 2.0;   // per second
inline constexpr double FIRST_FIX = 0.1;  // seconds
// Global outputs settled after damage must lie this close to the truth.
inline constexpr double NEAR_TRUTH = 0.5; // metres

} // namespace gnss_fixes
} // namespace test
} // namespace kelvaro

#endif
