/*
 * Provides a factory that throws on every call, so no TakeOffInit is ever returned.
 */
#include "odometry/takeoff_init.hpp"

#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

std::unique_ptr<TakeOffInit> createTakeOffInit(const Parameters &, bool) {
    util::throwError("useTakeOffInit is not available in this version");
}

} // namespace odometry
} // namespace kelvaro
